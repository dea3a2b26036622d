// simruntime-tool: dispatches on the name of the stand-in it runs as.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "simtools/Tools.hpp"

// argv[0] may be a path, so only its last component picks the tool.
int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
  // With argc 0 both offsets are 0 and the list is empty; otherwise argv[0] is skipped, so
  // "defaults read X" arrives as {"read", "X"}.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    std::fprintf(stderr, "%s: not running inside a device (no HOME)\n", name.c_str());
    return 70;
  }
  if (name == "launchctl") return simtools::launchctl(home, arguments);
  if (name == "log") return simtools::log(home, arguments);
  if (name == "defaults") return simtools::defaults(home, arguments);
  std::fprintf(stderr, "%s: unknown runtime tool\n", name.c_str());
  return 64;
}

// log: "show" prints the device's system log (Library/Logs/system.log in
// the data path); "stream" prints what is appended to it from now on until
// it is ended. Other subcommands are refused.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/Files.hpp"
#include "simtools/Tools.hpp"

namespace simtools {

int log(const std::string& dataPath, const std::vector<std::string>& arguments) {
  auto file = dataPath + "/Library/Logs/system.log";
  auto command = arguments.empty() ? std::string() : arguments[0];
  if (command == "show") {
    auto text = simplat::readFile(file).value_or("");
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (command != "stream") {
    std::fprintf(stderr, "log: unsupported subcommand '%s'\n", command.c_str());
    return 64;
  }
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::streamoff offset = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  std::printf("Filtering the log data using \"\"\n");
  std::fflush(stdout);
  for (;;) {
    std::ifstream now(file, std::ios::binary);
    if (now) {
      now.seekg(0, std::ios::end);
      std::streamoff size = now.tellg();
      if (size < offset) offset = 0;  // the log was replaced
      if (size > offset) {
        std::string chunk(static_cast<std::size_t>(size - offset), '\0');
        now.seekg(offset);
        now.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fflush(stdout);
        offset = size;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace simtools

// Venmoor: the guest bridge that runs inside a simulated device. The whole
// argument vector goes to the command line, which lets the bridge modes
// ("rpc", "serve") claim it first.
#include <signal.h>

#include <string>
#include <vector>

#include "Venmoor/Support/CommandLine.hpp"

int main(int argc, char** argv) {
  // A closed standard output or socket is a failed write, not the end.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  VenmoorSupport::CommandLineServices services(std::nullopt, 0);
  return VenmoorSupport::BridgeCommandLine::run(arguments, services);
}

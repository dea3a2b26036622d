// launchctl: "list" prints the device's launchd table (a header, then one
// line per job: pid or "-", last exit status, label); "stop" ends a job's
// process and drops the job (exit 3 for an unknown one); "start" answers
// for a known job; a job of the device's runtime process itself (the
// stand-in SpringBoard) is only marked not running. Every stop and start
// is appended to the device's data/simplat/launchctl.log ("stop <label>"),
// so tests can follow them.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/DeviceProcesses.hpp"
#include "simtools/Tools.hpp"

namespace simtools {

namespace {

constexpr int noSuchProcess = 3;

simplat::DeviceDirectory deviceOf(const std::string& dataPath) {
  return simplat::DeviceDirectory(std::filesystem::path(dataPath).parent_path().string());
}

}  // namespace

int launchctl(const std::string& dataPath, const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
    return 64;
  }
  simplat::LaunchdTable table(deviceOf(dataPath));
  const auto& command = arguments[0];
  if (command == "list") {
    std::printf("PID\tStatus\tLabel\n");
    for (const auto& [label, pid] : table.jobs()) {
      std::printf("%s\t0\t%s\n", pid ? std::to_string(*pid).c_str() : "-", label.c_str());
    }
    return 0;
  }
  if ((command == "stop" || command == "start") && arguments.size() == 2) {
    auto jobs = table.jobs();
    auto found = jobs.find(arguments[1]);
    if (found == jobs.end()) {
      std::fprintf(stderr, "Could not find service \"%s\" in domain for port\n", arguments[1].c_str());
      return noSuchProcess;
    }
    std::ofstream(dataPath + "/simplat/launchctl.log", std::ios::app) << command << " " << arguments[1] << "\n";
    if (command == "stop" && found->second) {
      // A job inside the device's runtime process (SpringBoard) stops
      // without taking the device down.
      auto device = deviceOf(dataPath).record();
      if (device && device->pid == *found->second)
        table.set(arguments[1], std::nullopt);
      else
        ::kill(*found->second, SIGTERM);
    }
    return 0;
  }
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", command.c_str());
  return 64;
}

}  // namespace simtools

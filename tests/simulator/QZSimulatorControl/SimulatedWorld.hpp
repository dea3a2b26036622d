// A simulated platform in a temporary SIMPLAT_ROOT shared by every test of
// the binary (the platform's framework loaders and service context are
// process-wide), owned by the binary (its devices end with it), with the runtimes of booted devices ended at the close (each
// asked first and given the time to end, so that a sanitizer report it is
// writing is whole), and every process still running from the world
// (guests the devices left behind) killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"

namespace QZSimulatorControl {

class SimulatedWorld : public ::testing::Environment {
 public:
  static const std::string& root() { return root_; }

  void SetUp() override {
    char pattern[] = "/tmp/simplat-test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("SIMPLAT_ROOT", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    auto world = simplat::World(root_);
    world.init();
    auto platform = world.platform();
    platform.bootStepSeconds = 0.1;
    world.writePlatform(platform);
    // A runtime booted here ends with this binary, even one killed at its
    // time limit before it could end its devices.
    world.setOwner(::getpid());
  }

  void TearDown() override {
    std::error_code error;
    std::vector<int> runtimes;  // pidfds
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, error)) {
      if (entry.path().filename() != "device.json") continue;
      auto record = simplat::DeviceDirectory(entry.path().parent_path().string()).record();
      if (!record || !record->pid) continue;
      int runtime = static_cast<int>(::syscall(SYS_pidfd_open, *record->pid, 0));
      if (runtime < 0) continue;
      ::syscall(SYS_pidfd_send_signal, runtime, SIGTERM, nullptr, 0);
      runtimes.push_back(runtime);
    }
    // A runtime ends on SIGTERM once its threads are joined; one that is
    // writing a report ends when the report is out. A runtime that does
    // neither is killed.
    for (int runtime : runtimes) {
      pollfd ended{runtime, POLLIN, 0};
      if (::poll(&ended, 1, 10000) <= 0) ::syscall(SYS_pidfd_send_signal, runtime, SIGKILL, nullptr, 0);
      ::close(runtime);
    }
    killProcessesRunningFrom(root_);
    std::filesystem::remove_all(root_, error);
  }

 private:
  static void killProcessesRunningFrom(const std::string& root) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      // Read with read(2): a process that ends meanwhile fails the read
      // (ESRCH), which an ifstream throws for.
      std::string cmdline;
      if (const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
          cmdline.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
      }
      if (cmdline.find(root + "/") != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  static inline std::string root_;
};

}  // namespace QZSimulatorControl

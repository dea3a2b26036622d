// A simulated platform in a temporary SIMPLAT_ROOT shared by every test of
// the binary (the platform's framework loaders and service context are
// process-wide), owned by the binary (its devices end with it), with the
// runtimes running from it ended at the close (each asked first and given
// the time to end, so that a sanitizer report it is writing is whole), and
// every process still running from the world (guests the devices left
// behind) killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QZControlCore/subprocess/ProcStat.hpp"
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
    // The runtimes the devices' records name, and those running from the
    // world that a shutdown has let go of (their records name no pid) but
    // which may still be ending: their exit handlers, LeakSanitizer's check
    // at exit or a report.
    std::set<int> pids;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, error)) {
      if (entry.path().filename() != "device.json") continue;
      auto record = simplat::DeviceDirectory(entry.path().parent_path().string()).record();
      if (record && record->pid) pids.insert(*record->pid);
    }
    for (int pid : processesRunningFrom(root_))
      // Not a helper a runtime forks under its own name (LeakSanitizer's tracer).
      if (read(pid, "comm") == "launchd_sim\n" && read(parentOf(pid), "comm") != "launchd_sim\n") pids.insert(pid);
    std::vector<std::pair<int, int>> runtimes;  // pid, pidfd
    for (int pid : pids) {
      int runtime = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (runtime < 0) continue;
      ::syscall(SYS_pidfd_send_signal, runtime, SIGTERM, nullptr, 0);
      runtimes.emplace_back(pid, runtime);
    }
    // A runtime ends on SIGTERM once its threads are joined; one that is
    // writing a report ends when the report is out, however long its stack
    // takes to symbolize. A runtime that does neither is killed.
    for (auto [pid, runtime] : runtimes) {
      pollfd ended{runtime, POLLIN, 0};
      if (::poll(&ended, 1, 10000) <= 0 && !reporting(pid))
        ::syscall(SYS_pidfd_send_signal, runtime, SIGKILL, nullptr, 0);
      if (!(ended.revents & POLLIN)) ::poll(&ended, 1, -1);
      ::close(runtime);
    }
    for (int pid : processesRunningFrom(root_)) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(root_, error);
  }

 private:
  /// Whether process `pid` has begun a sanitizer report: a file of its own
  /// where this binary's children write theirs (<log path>.<program>.<pid>).
  static bool reporting(int pid) {
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(variable);
      std::string options = value ? value : "";
      auto at = options.find("log_path=");
      if (at == std::string::npos) continue;
      at += std::strlen("log_path=");
      std::filesystem::path path = options.substr(at, options.find(':', at) - at);
      auto prefix = path.filename().string() + ".", suffix = "." + std::to_string(pid);
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix)) return true;
      }
    }
    return false;
  }

  /// /proc/<pid>/<file>, read with read(2): a process that ends meanwhile
  /// fails the read (ESRCH), which an ifstream throws for.
  static std::string read(int pid, const char* file) {
    std::string text;
    auto path = "/proc/" + std::to_string(pid) + "/" + file;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    }
    return text;
  }

  static int parentOf(int pid) {
    auto stat = QZControlCore::readProcStat(pid);
    return stat ? static_cast<int>(stat->signedField(4).value_or(0)) : 0;
  }

  /// The processes other than this one whose arguments lie in `root`.
  static std::vector<int> processesRunningFrom(const std::string& root) {
    std::vector<int> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid != ::getpid() && read(pid, "cmdline").find(root + "/") != std::string::npos) pids.push_back(pid);
    }
    return pids;
  }

  static inline std::string root_;
};

}  // namespace QZSimulatorControl

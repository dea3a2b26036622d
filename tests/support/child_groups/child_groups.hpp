// Children of a test, each leading its own process group: every group is
// killed and every child reaped when the ChildGroups goes, whatever
// happened. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace plaxon::test {

class ChildGroups {
 public:
  ChildGroups() = default;
  ChildGroups(const ChildGroups&) = delete;
  ChildGroups& operator=(const ChildGroups&) = delete;
  ~ChildGroups() {
    for (pid_t g : groups_) ::kill(-g, SIGKILL);
    for (pid_t p : reap_) ::waitpid(p, nullptr, 0);
  }

  /// Forks a child in a new group; `body` runs in it and must exec or exit.
  template <class Body>
  pid_t start(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      body();
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    adopt(pid);
    return pid;
  }

  /// Takes on a child forked elsewhere that leads a group of its own.
  void adopt(pid_t leader) {
    groups_.push_back(leader);
    reap_.push_back(leader);
  }

  /// The test reaped `pid` itself.
  void reaped(pid_t pid) { reap_.erase(std::remove(reap_.begin(), reap_.end(), pid), reap_.end()); }

  /// The script `sh -c` runs in start_shell, `script` after its start.
  static std::string shell_script(const std::string& script) { return "echo ready >&3; exec 3>&-; " + script; }

  /// Runs `sh -c SCRIPT EXTRA...` in `cwd`; returns once the script has
  /// started.
  pid_t start_shell(const std::filesystem::path& cwd, const std::string& script, std::vector<std::string> extra = {}) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t pid = start([&] {
      ::close(ready[0]);
      ::dup2(ready[1], 3);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<std::string> words = {"/bin/sh", "-c", shell_script(script)};
      words.insert(words.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv("/bin/sh", argv.data());
    });
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "child did not start";
    ::close(ready[0]);
    return pid;
  }

  /// A group whose leader has exited, unreaped (a zombie), while a member
  /// it forked lives on: `sh -c "...; sleep 1000; :" MEMBER_NAME`. The
  /// leader in `leader`; call inside ASSERT_NO_FATAL_FAILURE.
  void start_zombie_leader(const std::string& member_name, pid_t* leader) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    *leader = start([&] {
      if (::fork() == 0) {
        ::close(ready[0]);
        ::dup2(ready[1], 3);
        ::execl("/bin/sh", "/bin/sh", "-c", shell_script("sleep 1000; :").c_str(), member_name.c_str(), nullptr);
        ::_exit(127);
      }
      ::_exit(0);
    });
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "member did not start";
    ::close(ready[0]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!zombie(*leader)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "leader did not exit";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // The state letter of /proc/PID/stat, after the command name's ')'.
  static bool zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }

  std::vector<pid_t> groups_, reap_;
};

}  // namespace plaxon::test

/*
 * Runs fake shell scripts through the login shell probe and checks the environment map that comes
 * back and the lines that are logged. A script answers by printing the marker __plaxon_probe__ and
 * then one value per line. The fixture's sink gathers log lines in log_, so a quiet success can be
 * told from a logged failure. Where a process must be killed, the script first writes its id to a
 * file, which gone() reads once the probe has returned. The last fixture tests go through
 * LoginShell, which keeps the probe's answer until clear().
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/machine/login_shell.hpp"
#include "machine_fixture.hpp"

namespace plaxon::agent {
namespace {

using namespace std::chrono_literals;

class LoginShellProbe : public MachineFixture {
 protected:
  // The default deadline is far longer than these scripts need, so a slow machine does not turn a
  // success into a timeout; tests of hanging shells pass a short one.
  ShellEnv run(const std::string& body, std::chrono::milliseconds deadline = 20s) {
    return run_login_shell_probe(script("shell", body), deadline, sink());
  }
  // Whether the process whose id a fake shell wrote to `name` has ended
  // (gone, or a zombie waiting for whoever inherited it). Kills a survivor.
  bool gone(const std::string& name) {
    std::ifstream in(dir / name);
    pid_t pid = 0;
    in >> pid;
    // An absent or empty file leaves pid at 0, and kill(0, SIGKILL) would hit the test's own
    // process group.
    if (pid <= 0) return false;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The program name stands in parentheses and may itself contain ')' or spaces, so the state
      // letter is counted from the last one: in "12 (sleep) Z 1" it is two characters further on.
      // Empty text means the process entry no longer exists.
      auto paren = text.rfind(')');
      if (text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z")) return true;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    return false;
  }
};

// The script insists on -ilc as first argument and runs the second, the probe command, itself. The
// earlier marker and "stale" stand for noise from startup files, which must not be taken for the
// answer. XDG_CONFIG_HOME is unset, prints an empty line and gets no entry.
TEST_F(LoginShellProbe, RunsTheCommandAndReadsTheValuesAfterTheLastMarker) {
  ShellEnv env =
      run("[ \"$1\" = -ilc ] || exit 3\n"
          "echo 'welcome'; echo __plaxon_probe__; echo stale\n"
          "PATH=/fake/bin:/usr/bin XDG_DATA_HOME=/data; export PATH XDG_DATA_HOME; unset XDG_CONFIG_HOME\n"
          "exec /bin/sh -c \"$2\"\n");
  EXPECT_EQ(env, (ShellEnv{{"PATH", "/fake/bin:/usr/bin"}, {"XDG_DATA_HOME", "/data"}}));
  EXPECT_TRUE(log_.empty());
}

// "/p\r" is read as "/p", and the two values that never arrive are left out of the map without
// failing the probe.
TEST_F(LoginShellProbe, CarriageReturnsAndMissingLinesAreTolerated) {
  EXPECT_EQ(run("printf '__plaxon_probe__\\r\\n/p\\r\\n'\n"), (ShellEnv{{"PATH", "/p"}}));
}

struct Failure {
  const char* name;
  const char* body;
  const char* logged;
};

class LoginShellFailures : public LoginShellProbe, public testing::WithParamInterface<Failure> {};

// Comparing the whole vector demands exactly one log line. The last two cases expect the deadline
// message although their scripts end by themselves.
TEST_P(LoginShellFailures, GiveAnEmptyMapAndOneLogLine) {
  EXPECT_TRUE(run(GetParam().body, 2s).empty());
  EXPECT_EQ(log_, std::vector<std::string>{GetParam().logged});
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginShellFailures,
                         testing::Values(Failure{"NoMarker", "echo hello\n",
                                                 "the login shell answered without the probe marker"},
                                         Failure{"NotUtf8", "printf '__plaxon_probe__\\n\\377\\n'\n",
                                                 "the login shell did not answer in time"},
                                         Failure{"TooMuchOutput", "head -c 70000 /dev/zero | tr '\\0' x; echo\n",
                                                 "the login shell did not answer in time"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LoginShellProbe, SilentShellIsKilledAtTheDeadline) {
  // exec keeps the process id, so the id written by echo $$ is that of the sleep.
  EXPECT_TRUE(run("echo $$ > " + (dir / "pid").string() + "\nexec sleep 1000\n", 300ms).empty());
  EXPECT_EQ(log_, std::vector<std::string>{"the login shell did not answer in time"});
  EXPECT_TRUE(gone("pid"));
}

TEST_F(LoginShellProbe, BackgroundChildHoldingTheOutputIsKilledToo) {
  // The shell exits at once, but the sleep inherits its output and holds it open, so end of output
  // would come only after 1000 seconds.
  EXPECT_TRUE(run("sleep 1000 &\necho $! > " + (dir / "bg").string() + "\nexit 0\n", 300ms).empty());
  EXPECT_TRUE(gone("bg"));
}

TEST_F(LoginShellProbe, MissingShellIsLogged) {
  EXPECT_TRUE(run_login_shell_probe((dir / "nope").string(), 1s, sink()).empty());
  EXPECT_EQ(log_, std::vector<std::string>{"could not probe the login shell: No such file or directory"});
}

TEST_F(LoginShellProbe, CachesUntilCleared) {
  // Each real run appends a line to "runs", which makes the line count the number of probes: 1
  // after two calls, 2 after clear() and a third.
  std::string shell =
      script("counting", "echo run >> " + (dir / "runs").string() + "\necho __plaxon_probe__; echo /p\n");
  LoginShell login({[shell] { return shell; }, 20s, sink()});
  EXPECT_EQ(login.probe(), (ShellEnv{{"PATH", "/p"}}));
  EXPECT_EQ(login.probe(), (ShellEnv{{"PATH", "/p"}}));
  EXPECT_EQ(lines("runs"), 1u);
  login.clear();
  login.probe();
  EXPECT_EQ(lines("runs"), 2u);
}

TEST_F(LoginShellProbe, MachineEnvPrefersTheDaemonsOwnValue) {
  LoginShell login = shell_with("/shell/path", "/shell/config", "");
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv data("XDG_DATA_HOME", "");
  // The fake shell still works with this PATH, because its script names /bin/sh in full and uses
  // only the builtin echo.
  ScopedEnv path("PATH", "/own/path");
  EXPECT_EQ(login.env("PATH"), "/own/path");
  EXPECT_EQ(login.env("XDG_CONFIG_HOME"), "/shell/config");
  // Empty in the daemon and empty in the shell gives no value, not an empty string.
  EXPECT_EQ(login.env("XDG_DATA_HOME"), std::nullopt);
}

// The ${NAME-} form prints an empty line for an unset variable, so the values keep their
// positions, and it also works under set -u.
TEST(LoginShellCommand, PrintsTheMarkerAndThreeVariables) {
  EXPECT_EQ(login_shell_command(),
            "printf '%s\\n' __plaxon_probe__ \"${PATH-}\" \"${XDG_CONFIG_HOME-}\" \"${XDG_DATA_HOME-}\"");
}

}  // namespace
}  // namespace plaxon::agent

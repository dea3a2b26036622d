// The interactive attach in a real terminal: `plaxon tab attach` inside a
// tmux pane on a private tmux server, driven with send-keys and read with
// capture-pane.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

class TmuxAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    server_ = "plaxon-e2e-" + std::to_string(::getpid());
    const auto started = tmux({"new-session", "-d", "-x", "100", "-y", "30", "/bin/sh"});
    ASSERT_EQ(started.status, 0) << started.err;
    running_ = true;
    keys({"PS1='$ '; cd " + sandbox.dir().string(), "Enter"});
  }
  void TearDown() override {
    if (running_) tmux({"kill-server"});
  }

  ProgramRun tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", server_, "-f", "/dev/null"});
    return sandbox.program(args);
  }
  void keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", server_.empty() ? "" : "0"});
    ASSERT_EQ(tmux(keys).status, 0);
  }
  void type(const std::string& line) {
    ASSERT_EQ(tmux({"send-keys", "-t", "0", "-l", line}).status, 0);
    keys({"Enter"});
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}).out; }
  bool shows(const std::string& text) {
    return wait_until([&] { return screen().find(text) != std::string::npos; });
  }
  /// The daemon lists `tab` with an attached client. (The attach line itself
  /// is wiped at once by the snapshot's repaint of the session's screen.)
  bool attached(const std::string& tab) {
    return wait_until([&] {
      const std::string out = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
      return out.find("\"name\":\"" + tab + "\"") != std::string::npos &&
             out.find("\"attached_clients\":1") != std::string::npos;
    });
  }

  Sandbox sandbox;
  std::string server_;
  bool running_ = false;
};

TEST_F(TmuxAttach, TypingDetachingAndReattachingKeepTheSessionAndTheTerminalModes) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type("stty -g > before.txt; echo ready-$((1+1))");
  ASSERT_TRUE(shows("ready-2")) << screen();

  type(plaxon + " tab attach tmuxtab");
  ASSERT_TRUE(attached("tmuxtab")) << screen();
  type("echo typed-$((6*7))");
  ASSERT_TRUE(shows("typed-42")) << screen();

  keys({"C-\\"});
  ASSERT_TRUE(shows("[detached — session ")) << screen();
  type("stty -g > after.txt; echo back-$((2+1))");
  ASSERT_TRUE(shows("back-3")) << screen();
  EXPECT_EQ(read_file(sandbox.dir() / "before.txt"), read_file(sandbox.dir() / "after.txt"));
  EXPECT_NE(sandbox.plaxon({"tab", "ls", "--all"}).out.find("tmuxtab"), std::string::npos);

  type("clear");
  type(plaxon + " tab attach tmuxtab");
  ASSERT_TRUE(attached("tmuxtab")) << screen();
  EXPECT_TRUE(shows("typed-42")) << screen();
  keys({"C-\\"});
  ASSERT_TRUE(shows("[detached — session ")) << screen();
}

TEST_F(TmuxAttach, ALostDaemonRestoresTheTerminal) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type("stty -g > before.txt; echo ready-$((1+1))");
  ASSERT_TRUE(shows("ready-2")) << screen();
  type(plaxon + " tab attach lost");
  ASSERT_TRUE(attached("lost")) << screen();
  const auto pid = sandbox.daemon_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(shows("[disconnected]")) << screen();
  type("stty -g > after.txt; echo back-$((2+1))");
  ASSERT_TRUE(shows("back-3")) << screen();
  EXPECT_EQ(read_file(sandbox.dir() / "before.txt"), read_file(sandbox.dir() / "after.txt"));
}

}  // namespace
}  // namespace plaxon::e2e_client

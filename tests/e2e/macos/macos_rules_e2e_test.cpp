// The daemon built with the macOS rules, run on Linux against stand-in
// launchctl, pmset and caffeinate programs on PATH: the status report's
// supervisor, the Library state and log directories, and the keep-awake
// lease while a session works.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t line_count(const fs::path& path) {
  const auto text = slurp(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class MacosRulesE2e : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    daemon_ = fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxond-macos-rules";
    fs::create_directories(root_ / "fakebin");
    const char* path = std::getenv("PATH");
    extra_env_ = {"PATH=" + (root_ / "fakebin").string() + ":" + (path ? path : "/usr/bin:/bin")};
  }

  // A stand-in that appends its arguments to root/{name}.calls, prints
  // `out` and exits with `code`.
  void tool(const std::string& name, int code, const std::string& out = "") {
    const fs::path file = root_ / "fakebin" / name;
    std::ofstream(file) << "#!/bin/sh\necho \"$@\" >> '" << (root_ / (name + ".calls")).string() << "'\nprintf '" << out
                        << "'\nexit " << code << "\n";
    fs::permissions(file, fs::perms(0755));
  }
  fs::path calls(const std::string& name) const { return root_ / (name + ".calls"); }

  void set_status(const std::string& id, std::string word) {
    Client c = client();
    ctl::SetStatus report;
    report.id = id;
    report.status = std::move(word);
    report.seq = ++next_seq_;
    auto reply = c.request(Control(report), *report.seq);
    EXPECT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  }
};

TEST_F(MacosRulesE2e, StatusNamesLaunchdWhenItsPrintSucceeds) {
  start();
  struct Case {
    int code;
    const char* json;
    const char* text;
  };
  for (const auto& c : {Case{0, "\"supervisor\": \"launchd\"", "service: launchd\n"},
                        Case{3, "\"supervisor\": \"none\"", "service: none (autostarts on first contact)\n"}}) {
    tool("launchctl", c.code);
    const auto json = run({"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"os\": \"macos\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"running\": true"), std::string::npos) << json.out;
    const auto text = run({"status"});
    EXPECT_TRUE(text.out.ends_with(c.text)) << text.out;
  }
  EXPECT_NE(slurp(calls("launchctl")).find(fmt::format("print gui/{}/dev.plaxon.plaxond\n", ::getuid())),
            std::string::npos);
}

TEST_F(MacosRulesE2e, StateAndLogLiveUnderLibraryWithTheChannelSuffix) {
  extra_env_.push_back("PLAXON_CHANNEL=beta");
  socket_path_ = root_ / "run" / "plaxond-beta" / "plaxond.sock";
  start({}, true);
  const fs::path state = root_ / "home/Library/Application Support/plaxon-beta";
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "host.id"); })) << daemon_stderr();
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(root_ / "state/plaxon-beta"));  // XDG_STATE_HOME has no say
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "home/Library/Logs/plaxon-beta/plaxond.log"); }));
}

TEST_F(MacosRulesE2e, KeepAwakeLeaseWhileASessionWorks) {
  tool("pmset", 0, "Now drawing from \\047AC Power\\047\\n");
  tool("caffeinate", 0);
  start();
  const std::string id = create({"/bin/sh", "-c", "sleep 1000"});
  ASSERT_FALSE(id.empty());
  set_status(id, "working");
  ASSERT_TRUE(eventually([&] { return line_count(calls("caffeinate")) == 1; })) << daemon_stderr();
  EXPECT_EQ(slurp(calls("caffeinate")), "-i -t 120\n");
  EXPECT_GE(line_count(calls("pmset")), 1u);
  EXPECT_EQ(slurp(calls("pmset")).substr(0, 7), "-g batt");

  // Another change within 60 seconds asks for the power source again but
  // starts no second lease.
  const auto queries = line_count(calls("pmset"));
  set_status(id, "needs_you");
  ASSERT_TRUE(eventually([&] { return line_count(calls("pmset")) > queries; }));
  EXPECT_EQ(line_count(calls("caffeinate")), 1u);
}

TEST_F(MacosRulesE2e, LinuxRulesTakeNoLease) {
  // The same session under the Linux build: no power query at all, even
  // once the macOS build would have queried.
  tool("pmset", 0, "AC Power\\n");
  tool("caffeinate", 0);
  daemon_ = kDaemonProgram;
  start();
  const std::string id = create({"/bin/sh", "-c", "sleep 1000"});
  set_status(id, "working");
  set_status(id, "needs_you");
  const auto listed = list_until(
      [](const ctl::Sessions& s) { return !s.sessions.empty() && s.sessions.front().status == "needs_you"; });
  ASSERT_TRUE(listed);
  EXPECT_FALSE(fs::exists(calls("pmset")));
  EXPECT_FALSE(fs::exists(calls("caffeinate")));
}

}  // namespace
}  // namespace plaxon::e2e

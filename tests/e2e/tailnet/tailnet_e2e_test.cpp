// The daemon's tailnet supervisor end to end: the real plaxond running the
// real plaxon-tailnet with the loopback node, a WebSocket client that is not
// ours (ws_pipe.py) coming in from the owner's address through helper →
// forward socket → daemon, and small fake helpers (shell scripts named by
// PLAXON_TAILNET_HELPER) for the argument list and the back-off.
#include <stdlib.h>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "helper_process.hpp"
#include "proc/spawn.hpp"
#include "ws_pipe.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using tailnet::eventually;
using tailnet::read_file;

const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const fs::path kClientProgram = fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxon";

struct ClientRun {
  int code = -1;
  std::string out, err;
};

class TailnetTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    fs::create_directories(state_dir_);
    scenario_ = root_ / "scenario.json";
    std::ofstream(scenario_) << tailnet::scenario();
    ::setenv("PLAXON_TAILNET_HELPER", tailnet::kHelper.c_str(), 1);
    ::setenv("PLAXON_TAILNET_LOOPBACK", scenario_.c_str(), 1);
    write_state("pair.token", kToken);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    ::unsetenv("PLAXON_TAILNET_HELPER");
    ::unsetenv("PLAXON_TAILNET_LOOPBACK");
  }

  void write_state(const std::string& name, const std::string& text) {
    const auto staged = state_dir_ / (name + ".test-staged");
    std::ofstream(staged, std::ios::trunc) << text;
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(staged, state_dir_ / name);
  }
  void configure(const std::string& json) { write_state("tailscale-config.json", json); }
  fs::path status_path() const { return socket_path_.parent_path() / "tailscale-status.json"; }
  fs::path forward_path() const { return socket_path_.parent_path() / "tailnet.sock"; }
  fs::path node_dir() const { return state_dir_ / "tailscale"; }
  std::string status() const { return read_file(status_path()); }
  bool status_has(const std::string& text) const {
    return eventually([&] { return status().find(text) != std::string::npos; });
  }
  void sign_in_node() {
    fs::create_directories(node_dir());
    std::ofstream(node_dir() / "loopback-login");
  }
  int tailnet_port() const { return std::stoi(read_file(node_dir() / "loopback-port-8790")); }

  // A WebSocket client on the tailnet name, connecting from `source`.
  std::unique_ptr<WsPipe> open_ws(const std::string& source) {
    return open_ws_pipe(
        {"ws://box.tail1.ts.net:8790/ws", "--origin", "http://box.tail1.ts.net:8790", "--protocol", "plaxond." + kToken,
         "--connect", fmt::format("127.0.0.1:{}", tailnet_port()), "--bind", source},
        environment(), root_ / fmt::format("ws-{}.status", ++pipes_));
  }

  // Runs the client with `args`, `input` on its standard input.
  ClientRun client_run(std::vector<std::string> args, const std::string& input = "") {
    const auto in_path = root_ / "client.in", out_path = root_ / "client.out", err_path = root_ / "client.err";
    std::ofstream(in_path, std::ios::trunc) << input;
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::SpawnOptions spawn;
    spawn.program = kClientProgram.string();
    spawn.argv = {"plaxon"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = environment();
    spawn.fds = {{in, 0}, {out, 1}, {err, 2}};
    auto child = proc::spawn(spawn);
    ::close(in);
    ::close(out);
    ::close(err);
    ClientRun run;
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child) return run;
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
  }

  // The helper pid the status file names, or 0.
  long helper_pid() const {
    const auto text = status();
    const auto at = text.find("\"helper_pid\":");
    return at == std::string::npos ? 0 : std::stol(text.substr(at + 13));
  }

  fs::path scenario_;
  int pipes_ = 0;
};

TEST_F(TailnetTest, WithoutConfigurationTheLinkIsOffAndNoSocketExists) {
  start();
  ASSERT_TRUE(status_has(R"({"state":"off","https":false,"pid":)")) << status();
  EXPECT_FALSE(fs::exists(forward_path()));
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(status_path()));
}

TEST_F(TailnetTest, OwnerReachesTheDaemonAndOthersDoNot) {
  write_state("tailscale-authkey.txt", "tskey-one\n");
  configure(R"({"enabled":true,"auth_key_generation":1})");
  start();
  ASSERT_TRUE(status_has(R"("state":"running")")) << status() << daemon_stderr();
  const auto text = status();
  EXPECT_NE(text.find(R"("owner":"owner@example.com")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("applied":{"enabled":true,"auth_key_generation":1})"), std::string::npos) << text;
  EXPECT_TRUE(eventually([&] { return !fs::exists(state_dir_ / "tailscale-authkey.txt"); }))
      << "the consumed key is deleted";
  EXPECT_EQ(fs::status(forward_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto owner = open_ws("127.0.0.2");
  ASSERT_TRUE(owner->wait_status("open plaxond." + kToken)) << owner->status() << daemon_stderr();
  const auto hello = owner->client->hello({"events"});
  EXPECT_EQ(hello.proto, 1u);

  for (const auto* stranger : {"127.0.0.3", "127.0.0.4"}) {
    auto refused = open_ws(stranger);
    EXPECT_TRUE(refused->wait_status("failed")) << stranger << ": " << refused->status();
  }
  EXPECT_NE(daemon_stderr().find("other@example.com is not this node's owner"), std::string::npos) << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("a tagged device is not this node's owner"), std::string::npos) << daemon_stderr();

  // A new pairing token closes the relay admitted under the old one.
  write_state("pair.token", "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC");
  EXPECT_TRUE(owner->wait_status("closed")) << owner->status();
}

TEST_F(TailnetTest, HostnameChangeRestartsTheHelperAndShutdownCleansUp) {
  sign_in_node();
  configure(R"({"enabled":true,"auth_key_generation":0})");
  start();
  ASSERT_TRUE(status_has(R"("state":"running")")) << status() << daemon_stderr();
  const long first = helper_pid();
  ASSERT_GT(first, 0);
  EXPECT_NE(read_file(fmt::format("/proc/{}/cmdline", first)).find(std::string("--hostname\0plaxon\0", 18)),
            std::string::npos);

  configure(R"({"enabled":true,"hostname":"devbox","auth_key_generation":0})");
  ASSERT_TRUE(status_has(R"("hostname":"devbox")")) << status();
  ASSERT_TRUE(status_has(R"("state":"running")")) << status();
  const long second = helper_pid();
  EXPECT_NE(second, first);
  EXPECT_NE(read_file(fmt::format("/proc/{}/cmdline", second)).find(std::string("--hostname\0devbox\0", 18)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}/cmdline", first)) &&
               read_file(fmt::format("/proc/{}/cmdline", first)).find("plaxon-tailnet") != std::string::npos)
      << "the first helper is gone";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_FALSE(fs::exists(status_path()));
  EXPECT_FALSE(fs::exists(forward_path()));
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(second), 0) != 0; })) << "the helper stopped";
}

TEST_F(TailnetTest, AfterAHandoffTheNewImageReapsTheOldHelperAndStartsItsOwn) {
  sign_in_node();
  configure(R"({"enabled":true,"auth_key_generation":0})");
  start();
  ASSERT_TRUE(status_has(R"("state":"running")")) << status() << daemon_stderr();
  const long old_helper = helper_pid();
  const fs::path next = root_ / "next" / "plaxond";
  fs::create_directories(next.parent_path());
  fs::copy_file(fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxond", next);
  Client c = client({"events", "handoff"});
  const auto seq = ++next_seq_;
  auto reply = c.request(protocol::Control(ctl::Handoff{next.string(), seq}), seq);
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  ASSERT_TRUE(eventually([&] { return helper_pid() != old_helper && status().find("running") != std::string::npos; }))
      << status() << daemon_stderr();
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(old_helper), 0) != 0; }))
      << "the old helper was reaped";
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(status_path()));
}

class FakeHelperTest : public TailnetTest {
 protected:
  // A helper that logs its arguments and start time, prints `lines`, exits 1.
  void fake(const std::string& lines) {
    const auto script = root_ / "fake-helper";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$(date +%s.%N) $*\" >> " << (root_ / "runs").string() << "\n"
                          << lines << "exit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PLAXON_TAILNET_HELPER", script.c_str(), 1);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(root_ / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static double started_at(const std::string& run) { return std::stod(run.substr(0, run.find(' '))); }
};

TEST_F(FakeHelperTest, ArgumentsAndBackOffDoublingFromTwoSeconds) {
  fake("echo '{\"state\":\"error\",\"https\":false,\"message\":\"boom\"}'\n");
  write_state("tailscale-authkey.txt", "tskey\n");
  configure(R"({"enabled":true,"hostname":"box","auth_key_generation":2})");
  start();
  ASSERT_TRUE(eventually([&] { return runs().size() >= 3; }, 30s)) << daemon_stderr();
  const auto all = runs();
  const auto args = all[0].substr(all[0].find(' ') + 1);
  EXPECT_EQ(args, fmt::format("serve --dir {} --hostname box --forward {} --auth-key-file {}", node_dir().string(),
                              forward_path().string(), (state_dir_ / "tailscale-authkey.txt").string()));
  const double first_gap = started_at(all[1]) - started_at(all[0]);
  const double second_gap = started_at(all[2]) - started_at(all[1]);
  EXPECT_GE(first_gap, 1.9);
  EXPECT_GE(second_gap, 3.9);
  EXPECT_GT(second_gap, first_gap + 1.5);
  EXPECT_TRUE(status_has(R"("state":"error","https":false,"message":"boom")"))
      << "the helper's own last error is kept: " << status();
  EXPECT_NE(daemon_stderr().find("plaxond: tailscale: plaxon-tailnet stopped (exit status 1)"), std::string::npos)
      << daemon_stderr();

  // Disabling during a back-off wait turns the link off and removes the socket.
  configure(R"({"enabled":false,"hostname":"box","auth_key_generation":2})");
  ASSERT_TRUE(status_has(R"({"state":"off")")) << status();
  EXPECT_FALSE(fs::exists(forward_path()));
  EXPECT_TRUE(fs::exists(state_dir_ / "tailscale-authkey.txt")) << "a key that never reached running stays";
}

TEST_F(FakeHelperTest, HelperThatIsNotAnExecutableFileIsNeverRun) {
  const auto plain = root_ / "plain-file";
  std::ofstream(plain) << "#!/bin/sh\ntouch " << (root_ / "ran").string() << "\n";
  ::setenv("PLAXON_TAILNET_HELPER", plain.c_str(), 1);
  configure(R"({"enabled":true})");
  start();
  ASSERT_TRUE(status_has(fmt::format(R"("message":"starting {}: not an executable regular file")", plain.string())))
      << status();
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  EXPECT_TRUE(fs::exists(forward_path())) << "the socket stays through the back-off";
}

TEST_F(TailnetTest, TailscaleVerbsDriveTheLink) {
  auto fresh = client_run({"server", "tailscale", "status", "--json"});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, fmt::format(R"({{"enabled":false,"hostname":"plaxon","status":null,"url":null,"helper":"{}"}})"
                                   "\n",
                                   tailnet::kHelper.string()));
  auto off_text = client_run({"server", "tailscale", "status"});
  EXPECT_EQ(off_text.out, "Built-in Tailscale: off\n");

  for (const std::string& bad : std::vector<std::string>{"-box", "box-", "b_x", std::string(64, 'a')}) {
    auto refused = client_run({"server", "tailscale", "on", "--hostname=" + bad});
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("is not a valid device name: use letters, digits and hyphens, up to 63"),
              std::string::npos)
        << refused.err;
  }
  EXPECT_FALSE(fs::exists(state_dir_ / "tailscale-config.json"));
  auto empty_key = client_run({"server", "tailscale", "on", "--auth-key-file", "-"}, "  \n");
  EXPECT_NE(empty_key.err.find("the auth key is empty"), std::string::npos) << empty_key.err;

  start();
  auto on = client_run({"server", "tailscale", "on", "--hostname", std::string(63, 'b'), "--auth-key-file", "-"},
                       "  tskey-piped \n");
  ASSERT_EQ(on.code, 0) << on.out << on.err << daemon_stderr();
  EXPECT_EQ(read_file(state_dir_ / "tailscale-config.json"),
            fmt::format(R"({{"enabled":true,"hostname":"{}","auth_key_generation":1}})", std::string(63, 'b')));
  EXPECT_EQ(on.out,
            "Built-in Tailscale: connected\n"
            "  name     box.tail1.ts.net\n"
            "  address  100.64.0.1, fd7a:115c::1\n"
            "  access   owner@example.com only\n"
            "  url      http://100.64.0.1:8790\n"
            "  HTTPS certificates are off for this tailnet, so clients use the plain tailnet address.\n");

  auto json = client_run({"server", "tailscale", "status", "--json"});
  EXPECT_NE(json.out.find(R"("enabled":true)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("url":"http://100.64.0.1:8790")"), std::string::npos) << json.out;

  auto off = client_run({"server", "tailscale", "off"});
  EXPECT_EQ(off.out,
            "Built-in Tailscale is off. This box stays signed in; `plaxon server tailscale logout` signs it out.\n");
  ASSERT_TRUE(status_has(R"({"state":"off")")) << status();
  EXPECT_TRUE(fs::exists(node_dir() / "loopback-login"));

  auto logout = client_run({"server", "tailscale", "logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Signed out of Tailscale. Built-in Tailscale is off.\n");
  EXPECT_FALSE(fs::exists(node_dir()));
}

// JSON carries text: a helper path that is not UTF-8 cannot be written.
TEST_F(TailnetTest, StatusJsonRefusesAHelperPathThatIsNotUtf8) {
  ::setenv("PLAXON_TAILNET_HELPER", (root_ / "helper-\xff").c_str(), 1);
  auto json = client_run({"server", "tailscale", "status", "--json"});
  EXPECT_NE(json.code, 0);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("path contains invalid UTF-8 characters"), std::string::npos) << json.err;
  auto text = client_run({"server", "tailscale", "status"});
  EXPECT_EQ(text.out, "Built-in Tailscale: off\n") << text.err;
}

TEST_F(TailnetTest, WithoutANodeOnEndsWithTheHelpersError) {
  ::unsetenv("PLAXON_TAILNET_LOOPBACK");
  start();
  auto on = client_run({"server", "tailscale", "on"});
  EXPECT_NE(on.code, 0);
  EXPECT_NE(on.err.find("no tailnet node is available in this build"), std::string::npos) << on.err << on.out;
  EXPECT_EQ(read_file(state_dir_ / "tailscale-config.json"), R"({"enabled":true,"auth_key_generation":0})")
      << "the setting stays on";
}

TEST_F(TailnetTest, OnWaitsForSignInAndPrintsTheLinkOnce) {
  start();
  std::thread approve([&] {
    eventually([&] { return status().find("auth_url") != std::string::npos; }, 30s);
    std::this_thread::sleep_for(1500ms);  // the status is rewritten meanwhile; the link is printed once
    std::ofstream(node_dir() / "loopback-approve");
  });
  auto on = client_run({"server", "tailscale", "on"});
  approve.join();
  EXPECT_EQ(on.code, 0) << on.err;
  const std::string link = "To add this box to your tailnet, open:\n\n  https://login.example/a/1\n\n";
  EXPECT_TRUE(on.out.starts_with(link)) << on.out;
  EXPECT_EQ(on.out.find(link, 1), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("Built-in Tailscale: connected\n"), std::string::npos) << on.out;
  EXPECT_EQ(tailnet::read_file(node_dir() / "loopback-logins"), "login\n");
}

}  // namespace
}  // namespace plaxon::e2e

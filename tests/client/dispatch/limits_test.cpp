// Every verb that asks this machine's daemon something ends within its limit
// when the daemon accepts and never answers, answers the hello and then
// nothing, or answers only the hello and the lookups: the built `plaxon` is
// run for each, all at once, and a run that outlives its limit by far is
// killed and counted as hung.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "client/text.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {
using namespace std::chrono_literals;
using testing::TempDir;
using Words = std::vector<std::string>;

enum class Daemon { silent, only_hello, only_lookups };

struct LimitRow {
  Words args;
  std::chrono::seconds limit;
  /// In what the run printed; nothing to look for when empty.
  std::string says;
  /// The exit status; none: any but 0.
  std::optional<int> status = std::nullopt;
  Words env = {};
  bool terminal = false;
  /// The daemons it runs against.
  std::vector<Daemon> against = {};
};

constexpr const char* kNoAnswer = "plaxond did not answer within 15s";

const char* daemon_name(Daemon d) {
  switch (d) {
    case Daemon::silent:
      return "silent";
    case Daemon::only_hello:
      return "hello-only";
    case Daemon::only_lookups:
      return "lookup-only";
  }
  return "";
}

TEST(RequestLimits, EveryVerbThatAsksTheDaemonEndsWithinItsLimit) {
  TempDir dir;
  const auto project = dir / "project";
  std::filesystem::create_directories(project);
  const std::map<Daemon, std::filesystem::path> sockets = {{Daemon::silent, dir / "silent" / "plaxond.sock"},
                                                           {Daemon::only_hello, dir / "hello" / "plaxond.sock"},
                                                           {Daemon::only_lookups, dir / "lookups" / "plaxond.sock"}};
  testing::FakeDaemon silent(sockets.at(Daemon::silent), {.hello_mode = testing::HelloMode::silent});
  testing::FakeDaemon only_hello(sockets.at(Daemon::only_hello), {.only_hello = true});
  protocol::SessionInfo work;
  work.id = "a1b2c3d4";
  work.name = "work";
  work.rows = 5;
  work.cols = 40;
  work.alive = true;
  // The session "work" is found; nothing done to it is answered.
  testing::FakeDaemon only_lookups(sockets.at(Daemon::only_lookups), {.only_lookups = true, .sessions = {work}});
  const std::vector<Daemon> all = {Daemon::silent, Daemon::only_hello, Daemon::only_lookups};
  const Words in_session{"PLAXOND_SESSION_ID=s1"};
  const std::vector<Daemon> no_lookup = {Daemon::silent, Daemon::only_hello};
  const std::vector<LimitRow> rows = {
      {{"tab", "list"}, 15s, kNoAnswer, std::nullopt, {}, false, no_lookup},
      {{"tab", "list", "--all", "--json"}, 15s, kNoAnswer, std::nullopt, {}, false, no_lookup},
      {{"tab", "create", "--name", "fresh"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"tab", "run", "echo hi"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"tab", "attach", "work", "--observe"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"tab", "attach", "work"}, 15s, kNoAnswer, std::nullopt, {}, true, all},
      {{"tab", "read", "work"}, 15s, kNoAnswer, std::nullopt, {}, false, no_lookup},
      {{"tab", "read", "work"},
       10s,
       "timed out waiting for the session's screen",
       std::nullopt,
       {},
       false,
       {Daemon::only_lookups}},
      {{"tab", "send", "work", "hi"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"tab", "send", "a1b2c3d4", "hi"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"tab", "close", "work"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"view"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"open", project.string()}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"agent", "install"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"agent", "uninstall"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"skill", "install"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"skill", "uninstall"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"server", "list"}, 15s, kNoAnswer, std::nullopt, {}, false, no_lookup},
      {{"server", "create", "--name", "fresh"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"server", "attach", "work", "--observe"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"server", "kill", "work"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"server", "send", "work", "hi"}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      {{"server", "watch", project.string()}, 15s, kNoAnswer, std::nullopt, {}, false, all},
      // Not against a daemon that answers its listing: it would stop the
      // process behind the socket, which is this test.
      {{"server", "stop"}, 5s, "the daemon did not answer in time", std::nullopt, {}, false, no_lookup},
      {{"server", "handoff"}, 5s, "the daemon did not answer hello in time", std::nullopt, {}, false, {Daemon::silent}},
      {{"server", "handoff"},
       5s,
       "the daemon answered hello but not a list in time",
       std::nullopt,
       {},
       false,
       {Daemon::only_hello}},
      {{"server", "handoff"},
       5s,
       "the daemon did not answer the handoff request in time",
       std::nullopt,
       {},
       false,
       {Daemon::only_lookups}},
      // The status, the handoff and the stop it falls back to, 5 s each; a
      // daemon that answers no request stops it at the status.
      {{"server", "deploy"}, 15s, "is not serving", std::nullopt, {}, false, no_lookup},
      // A daemon that answers no hello, or only a hello, is not serving.
      {{"server", "status"}, 5s, "is not serving", 1, {}, false, no_lookup},
      {{"version"}, 5s, "(no answer from ", 0, {}, false, {Daemon::silent}},
      {{"whoami"}, 2s, "the host did not answer with its view within 2s", 0, in_session, false, all},
      // A hook's report never fails.
      {{"agent", "report", "working"}, 5s, "", 0, in_session, false, all},
  };

  struct Launched {
    const LimitRow* row;
    Daemon daemon;
    std::future<testing::TimedRun> run;
  };
  std::vector<Launched> launched;
  for (const auto& row : rows)
    for (const Daemon daemon : row.against) {
      Words argv = row.args;
      argv.insert(argv.begin(), testing::plaxon_binary().string());
      Words env = testing::base_env(dir.path());
      env.push_back("PLAXOND_SOCK=" + sockets.at(daemon).string());
      env.insert(env.end(), row.env.begin(), row.env.end());
      // Killed well past its limit: a hang shows as a failure here.
      const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(row.limit + 20s);
      launched.push_back(
          {&row, daemon,
           std::async(std::launch::async, testing::run_program_within, argv, env, deadline, row.terminal)});
    }
  for (auto& one : launched) {
    const auto timed = one.run.get();
    const std::string what =
        fmt::format("plaxon {} against a {} daemon", join_words(one.row->args), daemon_name(one.daemon));
    const std::string printed = timed.run.out + timed.run.err;
    EXPECT_FALSE(timed.killed) << what << " was still running after " << timed.took.count() << " ms";
    if (timed.killed) continue;
    EXPECT_LE(timed.took, one.row->limit + 5s) << what;
    if (one.row->status) {
      EXPECT_EQ(timed.run.status, *one.row->status) << what << ": " << printed;
    } else {
      EXPECT_NE(timed.run.status, 0) << what << ": " << printed;
    }
    if (!one.row->says.empty()) {
      EXPECT_NE(printed.find(one.row->says), std::string::npos) << what << ": " << printed;
    }
  }
}

// A listener at `path` that accepts nothing, its queue of connections full.
class FullQueue {
 public:
  explicit FullQueue(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) return;
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        return;
      }
      queued_.push_back(fd);
    }
  }
  ~FullQueue() {
    for (const int fd : queued_) ::close(fd);
    ::close(listener_);
  }
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

// A daemon that accepts no more connections: the connection cannot be
// made, and the verb says so, where it used to take the refusal for a
// connection and fail on it as "not connected".
TEST(RequestLimits, ADaemonWhoseConnectionQueueIsFullIsSaidToBeSo) {
  TempDir dir;
  const auto socket = dir / "d" / "plaxond.sock";
  const FullQueue daemon(socket);
  ASSERT_TRUE(daemon.full());
  const std::string says = "connecting to plaxond at " + socket.string() + " failed: Resource temporarily unavailable";
  for (const Words& args :
       {Words{"tab", "list"}, Words{"tab", "create"}, Words{"view"}, Words{"server", "watch", "/"}}) {
    Words argv = args;
    argv.insert(argv.begin(), testing::plaxon_binary().string());
    Words env = testing::base_env(dir.path());
    env.push_back("PLAXOND_SOCK=" + socket.string());
    const auto timed = testing::run_program_within(argv, env, 35s);
    const std::string printed = timed.run.out + timed.run.err;
    EXPECT_FALSE(timed.killed) << join_words(args);
    EXPECT_EQ(timed.run.status, 1) << join_words(args) << ": " << printed;
    EXPECT_NE(printed.find(says), std::string::npos) << join_words(args) << ": " << printed;
  }
}

// The desktop app's requests wait for its reply for PLAXON_CLI_TIMEOUT; an
// app that accepts no more connections gets the same limit and words.
TEST(RequestLimits, AnAppWhoseConnectionQueueIsFullGetsTheReplyLimit) {
  TempDir dir;
  const FullQueue app(dir / "home" / "Library" / "Application Support" / "dev.plaxon.app" / "app.sock");
  ASSERT_TRUE(app.full());
  for (const Words& args :
       {Words{"tab", "list"}, Words{"tab", "focus", "x"}, Words{"sim", "list"}, Words{"notify", "done"}}) {
    Words argv = args;
    argv.insert(argv.begin(), testing::plaxon_binary().string());
    Words env = testing::base_env(dir.path());
    env.push_back("PLAXON_CLI_TIMEOUT=1");
    const auto timed = testing::run_program_within(argv, env, 20s);
    const std::string printed = timed.run.out + timed.run.err;
    EXPECT_FALSE(timed.killed) << join_words(args) << " was still running";
    EXPECT_NE(timed.run.status, 0) << join_words(args) << ": " << printed;
    EXPECT_NE(printed.find("plaxon: no reply from the app within 1s"), std::string::npos)
        << join_words(args) << ": " << printed;
  }
}

}  // namespace
}  // namespace plaxon::client

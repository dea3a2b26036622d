// Every verb that asks this machine's daemon something ends within its limit
// when the daemon accepts and never answers, answers the hello and then
// nothing, or answers only the hello and the lookups: the built `plaxon` is
// run for each, all at once, and a run that outlives its limit by far is
// killed and counted as hung. So do the verbs that wait on the desktop app's
// stream, a download server, ssh, the tailnet helper or lsof.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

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

// A TCP listener on loopback. Without `answer` it accepts nothing: its
// queue takes the connections, so a client is connected and hears nothing.
// With it, each request's path is answered with what `answer` gives, and
// the connection is then held open, silent, until the client goes.
class Loopback {
 public:
  explicit Loopback(std::function<std::string(const std::string& path)> answer = nullptr) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    if (answer_) acceptor_ = std::thread([this] { serve(); });
  }
  ~Loopback() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& held : held_) held.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      held_.emplace_back([this, fd] {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const auto start = request.find(' ') + 1;
        const std::string reply = answer_(request.substr(start, request.find(' ', start) - start));
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        while (!stop_) {
          pollfd gone{fd, POLLIN, 0};
          if (::poll(&gone, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        }
        ::close(fd);
      });
    }
  }

  std::function<std::string(const std::string&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> held_;
};

constexpr const char* kAsset = "-x86_64-unknown-linux-musl";

// `update` gives up on a download server that takes the connection and
// sends nothing, and on one that stops sending in the middle of a program,
// with curl and with wget; its directory is left as it was.
TEST(RequestLimits, AnUpdateWhoseDownloadStallsEndsAndSaysSo) {
  TempDir dir;
  const Loopback silent;
  // The version and the checksum list are answered; a program's download
  // stops after its first bytes.
  const Loopback stalling([](const std::string& path) {
    std::string body = "9.9.9\n";
    if (path.ends_with("/SHA256SUMS")) {
      body.clear();
      for (const char* program : {"plaxond", "plaxon", "plaxon-tailnet"})
        body += std::string(64, '0') + "  " + program + kAsset + "\n";
    } else if (path.ends_with(kAsset)) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe first bytes");
    }
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  });
  const auto wget_only = dir / "wget-only";
  std::filesystem::create_directories(wget_only);
  std::filesystem::create_symlink("/usr/bin/wget", wget_only / "wget");
  const auto install = dir / "inst";
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(testing::plaxon_binary(), install / "plaxon");
  testing::write_script(install / "plaxond", "exit 0\n");

  struct Row {
    bool wget;
    const Loopback* server;
    Words args;
    /// What the failure is said to stop; the cause is the downloader's.
    std::string stops;
  };
  const std::string curl_words = "the download server did not answer, or sent nothing for 15s";
  const std::string wget_words = "the download server could not be reached, or sent nothing for 15s";
  const std::string stalled = "couldn't download " + stalling.url() + "/v9.9.9/linux/plaxond" + kAsset;
  const std::vector<Row> rows = {
      {false, &silent, {"update", "--check"}, "couldn't read the newest version"},
      {true, &silent, {"update", "--check"}, "couldn't read the newest version"},
      {false, &stalling, {"update"}, stalled},
      {true, &stalling, {"update"}, stalled},
  };
  std::vector<std::future<testing::TimedRun>> runs;
  for (const auto& row : rows) {
    Words argv = row.args;
    argv.insert(argv.begin(), (install / "plaxon").string());
    Words env = testing::base_env(dir.path());
    for (auto& entry : env)
      if (row.wget && entry.starts_with("PATH=")) entry = "PATH=" + wget_only.string();
    env.push_back("PLAXON_DOWNLOAD_BASE=" + row.server->url());
    runs.push_back(std::async(std::launch::async, testing::run_program_within, argv, env, 60s, false));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto timed = runs[i].get();
    const std::string what =
        fmt::format("plaxon {} with {} from a {} server", join_words(rows[i].args), rows[i].wget ? "wget" : "curl",
                    rows[i].server == &silent ? "silent" : "stalling");
    const std::string printed = timed.run.out + timed.run.err;
    EXPECT_FALSE(timed.killed) << what << " was still running after " << timed.took.count() << " ms";
    if (timed.killed) continue;
    EXPECT_EQ(timed.run.status, 1) << what << ": " << printed;
    EXPECT_NE(printed.find(rows[i].stops), std::string::npos) << what << ": " << printed;
    EXPECT_NE(printed.find(rows[i].wget ? wget_words : curl_words), std::string::npos) << what << ": " << printed;
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(install)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Words{"plaxon", "plaxond"}));
}

// A command run on another host through ssh ends when the host takes the
// connection and never begins ssh's handshake.
TEST(RequestLimits, AHostThatNeverAnswersSshEndsTheCommand) {
  TempDir dir;
  const Loopback host;
  Words argv = {testing::plaxon_binary().string(), "-H", fmt::format("ssh://127.0.0.1:{}", host.port()), "version"};
  const auto timed = testing::run_program_within(argv, testing::base_env(dir.path()), 40s);
  const std::string printed = timed.run.out + timed.run.err;
  ASSERT_FALSE(timed.killed) << "still running after " << timed.took.count() << " ms";
  EXPECT_LE(timed.took, 15s);
  EXPECT_EQ(timed.run.status, 255) << printed;
  EXPECT_NE(printed.find(fmt::format("port {} timed out", host.port())), std::string::npos) << printed;
}

// An app socket that sends `first` (if any) on each connection and then
// holds it open without a word, until the client goes.
class HeldApp {
 public:
  HeldApp(const std::filesystem::path& socket, std::string first) : first_(std::move(first)) {
    listener_ = testing::listen_unix(socket);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        (void)!::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
        char buf[4096];
        while (!stop_) {
          pollfd gone{fd, POLLIN, 0};
          if (::poll(&gone, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        }
        ::close(fd);
      }
    });
  }
  ~HeldApp() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  std::string first_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `tab watch` against an app that takes no connection, or takes it and
// sends nothing where a line is due (in JSON the heartbeat after 30 s),
// ends with status 2 and says which; a text watch waits (its snapshot has
// no line while no tab is in a state asked for), and a stream that has
// begun is never cut.
TEST(RequestLimits, ATabWatchEndsWhenTheAppSendsNothingItOwes) {
  TempDir dir;
  enum class App { full, silent, one_line };
  struct Row {
    App app;
    Words args;
    std::optional<std::string> says;  ///< none: still running when killed
  };
  const std::vector<Row> rows = {
      {App::full, {}, "plaxon: the app did not take the watch request within 1s"},
      {App::silent, {}, std::nullopt},
      {App::silent, {"--json", "--no-snapshot"}, "plaxon: the app sent nothing on the watch stream within 31s"},
      {App::silent, {"--no-snapshot"}, std::nullopt},
      {App::one_line, {}, std::nullopt},
      {App::one_line, {"--json"}, std::nullopt},
  };
  std::vector<std::unique_ptr<FullQueue>> full;
  std::vector<std::unique_ptr<HeldApp>> apps;
  std::vector<std::future<testing::TimedRun>> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto root = dir / fmt::format("r{}", i);
    const auto socket = root / "home" / "Library" / "Application Support" / "dev.plaxon.app" / "app.sock";
    if (rows[i].app == App::full) {
      full.push_back(std::make_unique<FullQueue>(socket));
      ASSERT_TRUE(full.back()->full());
    } else {
      apps.push_back(std::make_unique<HeldApp>(socket, rows[i].app == App::one_line ? "tab_1 done\n" : ""));
    }
    Words argv = {testing::plaxon_binary().string(), "tab", "watch"};
    argv.insert(argv.end(), rows[i].args.begin(), rows[i].args.end());
    Words env = testing::base_env(root);
    env.push_back("PLAXON_CLI_TIMEOUT=1");
    // Those that run on are stopped well past every limit a first line has.
    const auto deadline = rows[i].says ? 55s : 35s;
    runs.push_back(std::async(std::launch::async, testing::run_program_within, argv, env, deadline, false));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto timed = runs[i].get();
    const std::string what = fmt::format("tab watch {} against a {} app", join_words(rows[i].args),
                                         rows[i].app == App::full     ? "full"
                                         : rows[i].app == App::silent ? "silent"
                                                                      : "one-line");
    const std::string printed = timed.run.out + timed.run.err;
    if (!rows[i].says) {
      EXPECT_TRUE(timed.killed) << what << " ended: " << printed;
      if (rows[i].app == App::one_line) {
        EXPECT_EQ(timed.run.out, "tab_1 done\n") << what;
      }
      continue;
    }
    EXPECT_FALSE(timed.killed) << what << " was still running after " << timed.took.count() << " ms";
    if (timed.killed) continue;
    EXPECT_EQ(timed.run.status, 2) << what << ": " << printed;
    EXPECT_NE(printed.find(*rows[i].says), std::string::npos) << what << ": " << printed;
  }
}

// `server tailscale logout` ends when the tailnet helper it runs never does,
// and deletes nothing.
TEST(RequestLimits, ATailnetLogoutWhoseHelperNeverEndsSaysSo) {
  TempDir dir;
  const auto state = dir / "d";
  std::filesystem::create_directories(state / "tailscale");
  const auto helper = dir / "helper";
  testing::write_script(helper, "exec sleep 90\n");
  Words env = testing::base_env(dir.path());
  env.push_back("PLAXOND_SOCK=" + (state / "plaxond.sock").string());
  env.push_back("PLAXON_TAILNET_HELPER=" + helper.string());
  const auto timed =
      testing::run_program_within({testing::plaxon_binary().string(), "server", "tailscale", "logout"}, env, 80s);
  const std::string printed = timed.run.out + timed.run.err;
  ASSERT_FALSE(timed.killed) << "still running after " << timed.took.count() << " ms";
  EXPECT_EQ(timed.run.status, 1) << printed;
  EXPECT_NE(printed.find("plaxon-tailnet logout did not finish within 60s. Nothing was deleted."), std::string::npos)
      << printed;
  EXPECT_TRUE(std::filesystem::exists(state / "tailscale"));
}

// A refused connection to the app's socket asks lsof whether someone holds
// it; an lsof that never answers ends the question, and the refusal is said.
TEST(RequestLimits, AnAppRefusalEndsWhenLsofNeverAnswers) {
  TempDir dir;
  const auto socket = dir / "home" / "Library" / "Application Support" / "dev.plaxon.app" / "app.sock";
  std::filesystem::create_directories(socket.parent_path());
  // Bound and never listening: every connection is refused.
  const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directories(dir / "bin");
  testing::write_script(dir / "bin" / "lsof", "exec sleep 60\n");
  const Words argv = {testing::plaxon_binary().string(), "tab", "focus", "x"};
  const auto timed = testing::run_program_within(argv, testing::base_env(dir.path(), (dir / "bin").string()), 30s);
  ::close(bound);
  const std::string printed = timed.run.out + timed.run.err;
  ASSERT_FALSE(timed.killed) << "still running after " << timed.took.count() << " ms";
  EXPECT_EQ(timed.run.status, 1) << printed;
  EXPECT_NE(printed.find("plaxon: nothing is listening at " + socket.string() + " (connection refused)"),
            std::string::npos)
      << printed;
}

}  // namespace
}  // namespace plaxon::client

// The daemon connection against a fake daemon: hello, one-shot requests,
// the fallback after a refused hello, probing without starting, and
// starting a daemon (directly or through systemd) when none listens.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/daemon_connect.hpp"
#include "client/hello.hpp"
#include "client/session_verbs.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {
namespace ctl = protocol::control;
using testing::FakeDaemon;
using testing::HelloMode;
using testing::TempDir;

// The test binary doubles as a fake "plaxond serve" when started with this.
const bool kFakeDaemonProcess = [] {
  // An initializer at namespace scope runs before main, so a process started with this variable
  // becomes the daemon before gtest gets to run tests.
  if (const char* socket = std::getenv("PLAXON_TEST_FAKE_DAEMON")) testing::run_fake_daemon_process(socket);
  return false;
}();

// Runs one coroutine to its end on an io_context of its own and hands back the result. The
// optional lets T be a type without a default constructor.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::detached);
  // run() blocks until no work is left, so the references to out and op held by the spawned
  // coroutine stay valid for as long as it runs.
  io.run();
  return std::move(*out);
}

// connect_or_start_daemon, keeping only whether it connected.
boost::asio::awaitable<Status> reach() {
  // The stream is local to this coroutine, so a connection that was made is closed again when it
  // returns.
  auto stream = co_await connect_or_start_daemon();
  if (!stream) co_return Status(std::unexpected(stream.error()));
  co_return Status();
}

// Each test gets its own socket, daemon binary and systemd directory.
class DaemonConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved as a copy because one test puts a directory in front of it.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    socket_ = dir_ / "sock" / "plaxond.sock";
    std::filesystem::create_directories(socket_.parent_path());
    setenv("PLAXOND_SOCK", socket_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // Points at the script written next, which appends its arguments to the file starts and then
    // replaces itself with this test binary, now acting as the daemon. The link /proc/self/exe is
    // resolved here because inside the script it would name the shell.
    setenv("PLAXOND_BIN", (dir_ / "plaxond").c_str(), 1);
    // A daemon that records its start and serves the fake daemon.
    testing::write_script(dir_ / "plaxond", "echo \"$*\" >> '" + (dir_ / "starts").string() +
                                                "'\n"
                                                "PLAXON_TEST_FAKE_DAEMON=\"$PLAXOND_SOCK\" exec '" +
                                                std::filesystem::read_symlink("/proc/self/exe").string() + "'\n");
  }
  void TearDown() override {
    // The pid file appears only when a daemon was started as a separate process. Such a process
    // outlives the client's connection, so it is killed here; without the file there is nothing to
    // stop.
    const auto pid_text = testing::read_file(socket_.string() + ".pid");
    if (!pid_text.empty()) kill(std::stoi(pid_text), SIGKILL);
    unsetenv("PLAXOND_SOCK");
    unsetenv("PLAXOND_BIN");
    unsetenv("XDG_CONFIG_HOME");
    setenv("PATH", saved_path_.c_str(), 1);
  }

  TempDir dir_;
  std::filesystem::path socket_;
  std::string saved_path_;
};

TEST_F(DaemonConnection, TypedRequestsGetTheirAnswers) {
  protocol::SessionInfo listed;
  listed.id = "s1";
  // The fake already listens before the first request, so no daemon should be started; the absent
  // starts file confirms that at the end.
  FakeDaemon daemon(socket_, {.view = testing::sample_view(), .sessions = {listed}});

  auto sessions = run_sync(list_sessions());
  ASSERT_TRUE(sessions) << sessions.error().to_string();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().id, "s1");
  auto view = run_sync(get_view());
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, testing::sample_view());
  EXPECT_TRUE(run_sync(send_to_session("s1", "ls\n")));
  EXPECT_EQ(*run_sync(create_session(protocol::CreateSpec{})), "new-session");

  // Four requests give eight messages, since each sends its own hello first: even positions hold
  // hellos and odd ones the requests. Position 3 is therefore the view request and position 5 the
  // send.
  const auto received = daemon.received();
  ASSERT_EQ(received.size(), 8u);
  const auto* hello = received[2].get_if<ctl::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->caps, (std::vector<std::string>{"events", "send_wait", "view"}));
  EXPECT_EQ(hello->client, kCliClientName);
  // This is the second request of the test and still has number 1, so the numbering does not
  // continue from one request to the next.
  EXPECT_EQ(received[3].get_if<ctl::View>()->seq, 1u);
  EXPECT_EQ(std::string(received[5].get_if<ctl::Send>()->data.begin(), received[5].get_if<ctl::Send>()->data.end()),
            "ls\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "starts"));
}

TEST_F(DaemonConnection, CapabilitiesComeInTheirOrder) {
  // The base capabilities come first, then those the options call for, then the caller's own list
  // exactly as given. Duplicates are not removed, which is why events appears twice.
  EXPECT_EQ(
      connect_caps(ConnectOptions{protocol::HelloRole::attach, true, true, {"agents", "events"}, {}}),
      (std::vector<std::string>{"events", "send_wait", "snapshot", "scrollback", "grid_diff", "agents", "events"}));
}

TEST_F(DaemonConnection, RefusedAndDroppedHellos) {
  {
    // The inner block ends this fake before another one takes the same socket path.
    FakeDaemon daemon(socket_);
    daemon.configure([&](auto& a) { a.hello_mode = HelloMode::err; });
    // The connection is reduced to a Status inside the coroutine, as only success or the error
    // text matters here.
    auto connection = run_sync([]() -> boost::asio::awaitable<Status> {
      auto c = co_await connect_daemon();
      if (!c) co_return Status(std::unexpected(c.error()));
      co_return Status();
    }());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "protocol negotiation failed (Incompatible); host supports [1]");
  }
  // Binding a Unix socket fails if the path already exists, so a leftover file has to go first.
  std::filesystem::remove(socket_);
  FakeDaemon daemon(socket_);
  daemon.configure([&](auto& a) { a.hello_mode = HelloMode::close; });
  auto connected = run_sync([]() -> boost::asio::awaitable<Result<bool>> {
    auto connection = co_await connect_daemon();
    if (!connection) co_return Result<bool>(std::unexpected(connection.error()));
    // client_id tells whether a hello was answered. Here the connection counts as successful
    // although the id is missing.
    co_return connection->client_id.has_value();
  }());
  ASSERT_TRUE(connected);
  EXPECT_FALSE(*connected);
  // The first connection is dropped during hello and a second one is opened. The count is polled
  // because the client may be done before the fake has registered it.
  EXPECT_TRUE(testing::wait_until([&] { return daemon.connections() == 2; }));
  // The request then goes on the second connection without a hello.
  auto sessions = run_sync(list_sessions());
  ASSERT_TRUE(sessions) << sessions.error().to_string();
  EXPECT_TRUE(daemon.received().back().is<ctl::List>());
}

TEST_F(DaemonConnection, EventsBeforeTheAnswer) {
  FakeDaemon daemon(socket_);
  daemon.configure([&](auto& a) { a.event_before_answer = true; });
  // A one-shot request takes the first frame as its answer, so an event in front of it is an
  // error. The probe below passes over the event and still finds its answer.
  auto reply = run_sync(request_reply(protocol::Control(ctl::List{1})));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "daemon sent an unexpected frame");
  auto probed = run_sync(probe_daemon());
  ASSERT_TRUE(probed) << probed.error().to_string();
  EXPECT_TRUE(probed->has_value());
}

TEST_F(DaemonConnection, ErrorAnswersAndHelloInfo) {
  FakeDaemon daemon(socket_);
  daemon.configure([&](auto& a) { a.version = ""; });
  // "kill" is not served by the fake: its error answer comes back whole.
  auto reply = run_sync(request_reply(protocol::Control(ctl::Kill{"x", 1})));
  // An error answer counts as a successful exchange, so the result holds a value and the caller
  // has to look for ctl::Error itself.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get_if<ctl::Error>()->message, "no such request here");

  // The coroutine uses the captures of a temporary lambda, which lives until the end of this
  // statement. That suffices because run_sync finishes within it; an awaitable kept for later
  // would refer to a destroyed lambda.
  auto info = run_sync([&]() -> boost::asio::awaitable<Result<HelloInfo>> {
    auto stream = co_await connect_socket(socket_);
    if (!stream) co_return Result<HelloInfo>(std::unexpected(stream.error()));
    std::vector<std::string> caps{"events"};
    co_return co_await hello_exchange(*stream, std::move(caps));
  }());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->version);
  EXPECT_EQ(info->host_id, "host-1");
  EXPECT_EQ(info->caps, std::vector<std::string>{"events"});
}

// A screen read's hello that is not answered with hello_ok: a refusal gives
// its reason, any other answer says the daemon cannot read screens.
TEST_F(DaemonConnection, AScreenReadSaysWhyItsHelloFailed) {
  struct Case {
    HelloMode mode;
    std::string message;
  };
  // The two answers must not share one message: the refusal names both protocol versions, while an
  // unrelated answer only says that the daemon cannot do this.
  for (const Case& c : {Case{HelloMode::other, "this daemon cannot answer snapshot reads"},
                        Case{HelloMode::err, "the daemon speaks protocol [1]; this binary speaks 1"}}) {
    // Each turn binds the same path again. Removing a file that does not exist is no error, so the
    // first turn needs no exception.
    std::filesystem::remove(socket_);
    FakeDaemon daemon(socket_, {.hello_mode = c.mode});
    protocol::SessionInfo session;
    session.id = "s1";
    session.rows = 24;
    session.cols = 80;
    auto lines = run_sync(session_screen_lines(session));
    ASSERT_FALSE(lines) << c.message;
    EXPECT_EQ(lines.error().to_string(), c.message);
  }
}

TEST_F(DaemonConnection, SilentDaemonHitsTheHelloTimeLimit) {
  // Nobody accepts on this socket, but the kernel completes the connection from the listen queue.
  // Connecting therefore succeeds and only the hello is left waiting. The descriptor stays open
  // until after the run; closing it earlier would end the wait by a disconnect instead of the time
  // limit.
  const int fd = testing::listen_unix(socket_);
  auto info = run_sync([&]() -> boost::asio::awaitable<Result<HelloInfo>> {
    auto stream = co_await connect_socket(socket_);
    if (!stream) co_return Result<HelloInfo>(std::unexpected(stream.error()));
    co_return co_await hello_with_timeout(*stream, std::chrono::milliseconds(50));
  }());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "the daemon did not answer hello in time");
  close(fd);
}

// A lookup asks for what a screen read needs but not the history, which the
// daemon would capture before it sends the screen, and only for the
// sessions its prefixes name.
TEST_F(DaemonConnection, ALookupAsksForScreensWithoutHistoryAndForTheNamedSessions) {
  FakeDaemon daemon(socket_);
  // The last argument holds the session prefixes to look up; the empty second one means that no
  // send goes along with the lookup.
  auto probed = run_sync(probe_daemon(false, std::nullopt, std::vector<std::string>{"sc"}));
  ASSERT_TRUE(probed) << probed.error().to_string();
  const auto received = daemon.received();
  // Hello and list travel on the same connection, and nothing else is sent.
  ASSERT_EQ(received.size(), 2u);
  // Scrollback is absent from the list, which is how the client avoids asking for the history.
  EXPECT_EQ(received[0].get_if<ctl::Hello>()->caps, (std::vector<std::string>{"events", "send_wait", "snapshot"}));
  const auto* list = received[1].get_if<ctl::List>();
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->tombstones);
  EXPECT_EQ(list->prefixes, std::vector<std::string>{"sc"});
}

// A send behind the lookup that found no session typed nothing and goes
// again by the id; one refused otherwise may have typed part of its input,
// which must not go twice.
TEST_F(DaemonConnection, ASendBehindTheLookupGoesAgainOnlyWhenItFoundNoSession) {
  struct Case {
    protocol::ErrorCode refusal;
    std::size_t sends;
  };
  // With no_such_session two sends are expected, first by name and then by id. With busy the first
  // remains the only one.
  for (const Case& c : {Case{protocol::ErrorCode::no_such_session, 2}, Case{protocol::ErrorCode::busy, 1}}) {
    FakeDaemon daemon(socket_);
    daemon.configure([&](auto& a) { a.send_refusal = c.refusal; });
    protocol::SessionInfo session;
    session.id = "s1";
    // The probe sends the input by name together with the lookup. Its result is only tested for
    // success, so the pending send is remembered outside it, and send_found_ahead must come after
    // this call to settle it.
    ASSERT_TRUE(run_sync(probe_daemon(true, sole_name_send("build", "ls\r"), std::vector<std::string>{"build"})));
    const Status sent = run_sync(send_found_ahead(session, "ls\r", false));
    // Both cases end in failure: busy is reported at once, and the repeated send meets the same
    // refusal from the fake.
    EXPECT_FALSE(sent);
    std::vector<ctl::Send> sends;
    for (const auto& m : daemon.received())
      if (const auto* send = m.get_if<ctl::Send>()) sends.push_back(*send);
    // The count is asserted before the entries are indexed.
    ASSERT_EQ(sends.size(), c.sends) << protocol::error_code_word(c.refusal);
    EXPECT_EQ(sends[0].sole_name, "build");
    if (c.sends == 2) {
      EXPECT_EQ(sends[1].id, "s1");
    }
  }
}

TEST_F(DaemonConnection, ProbeNeverStartsADaemon) {
  auto probed = run_sync(probe_daemon());
  // No daemon is a normal answer for a probe: the result is a success whose optional is empty.
  // Callers need to test both layers.
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "starts"));
}

TEST_F(DaemonConnection, StartsTheDaemonWhenNoneListens) {
  // A stale socket file that refuses counts as no daemon.
  close(testing::listen_unix(socket_));
  auto sessions = run_sync(list_sessions());
  ASSERT_TRUE(sessions) << sessions.error().to_string();
  // The exact content shows that the daemon was started once and with serve as its only argument.
  EXPECT_EQ(testing::read_file(dir_ / "starts"), "serve\n");
}

TEST_F(DaemonConnection, DaemonThatNeverBindsIsReported) {
  // This replacement script records its start and exits without serving, so the socket never
  // appears and the client has to give up waiting. The single line in starts shows that it does
  // not launch the daemon again while it waits.
  testing::write_script(dir_ / "plaxond", "echo \"$*\" >> '" + (dir_ / "starts").string() + "'\n");
  auto stream = run_sync(reach());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "could not reach plaxond at " + socket_.string());
  EXPECT_EQ(testing::read_file(dir_ / "starts"), "serve\n");

  // With no program at that path the start itself fails, which gives a different message from a
  // daemon that started but cannot be reached.
  setenv("PLAXOND_BIN", (dir_ / "absent").c_str(), 1);
  stream = run_sync(reach());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "starting plaxond daemon");
}

TEST_F(DaemonConnection, SystemdUnitStartsTheDaemonOnlyWhenItMatchesTheSocket) {
  const auto bin = dir_ / "bin";
  testing::write_script(bin / "systemctl", "echo \"$*\" >> '" + (dir_ / "systemctl.log").string() +
                                               "'\ncase \"$*\" in *start*) echo ' boom ' >&2; exit 1;; esac\nexit 0\n");
  // The directory goes in front of the old PATH, so this systemctl is found before a real one
  // while the shell's other tools remain available.
  setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  const auto unit = dir_ / "config" / "systemd" / "user" / "plaxond.service";
  std::filesystem::create_directories(unit.parent_path());

  // A unit for another socket is not ours: the daemon is started directly.
  std::ofstream(unit) << "[Service]\nEnvironment=\"PLAXOND_SOCK=/elsewhere\"\n";
  ASSERT_TRUE(run_sync(reach()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "systemctl.log"));
  // The daemon started directly must be gone before the second half, or the client would simply
  // connect to it. Removing the pid file also keeps TearDown from killing a process id that is no
  // longer ours.
  kill(std::stoi(testing::read_file(socket_.string() + ".pid")), SIGKILL);
  std::filesystem::remove(socket_.string() + ".pid");
  std::filesystem::remove(socket_);

  // The temporary stream replaces the old unit and is flushed and closed at the semicolon, before
  // the client reads the file.
  std::ofstream(unit) << "[Service]\n"
                      << "Environment=\"PLAXOND_SOCK=" << socket_.string() << "\"\n";
  auto stream = run_sync(reach());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(),
            "the daemon is supervised by systemd, but `systemctl --user start plaxond.service` failed: boom");
  // The unit is first checked for being enabled and only then started, each step exactly once.
  EXPECT_EQ(testing::read_file(dir_ / "systemctl.log"),
            "--user is-enabled --quiet plaxond.service\n--user start plaxond.service\n");
}

TEST(RuntimeDir, FallbackMustBeAPrivateDirectoryOfThisUser) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied before the variable is unset, as the pointer may not stay valid;
  // afterwards saved is only tested for null.
  const std::string saved_value = saved ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("PLAXOND_SOCK");
  // With both variables gone, the path falls back to a directory under TMPDIR that carries the
  // user id in its name.
  setenv("TMPDIR", dir.path().c_str(), 1);
  const auto runtime = dir / ("plaxond-" + std::to_string(getuid()));
  EXPECT_TRUE(daemon_socket_path());  // absent: the daemon will create it
  std::filesystem::create_directory(runtime);
  // The mode is set by chmod because the umask limits what create_directory grants. Write access
  // for others makes the directory unacceptable, so no path is returned.
  chmod(runtime.c_str(), 0777);
  auto path = daemon_socket_path();
  EXPECT_FALSE(path);
  chmod(runtime.c_str(), 0700);
  // The same directory is accepted once its mode is 0700, so the check looks at the present state
  // on every call and does not keep an earlier answer.
  path = daemon_socket_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, runtime / "plaxond.sock");
  unsetenv("TMPDIR");
  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace plaxon::client

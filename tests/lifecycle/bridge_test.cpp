/*
 * Runs the stdio bridge against a fake daemon and checks what comes out of its streams and its
 * final status. The bridge works on its own thread while the test holds the far ends of two socket
 * pairs, writes frames into one and reads replies from the other. Some tests have the daemon
 * listening beforehand, others let the bridge start it through scripts in a scratch tree, and the
 * failure cases compare whole error messages. The rest exercise the parts under the bridge
 * directly: the bounded wait for a child, connecting or starting, and the choice of socket path.
 */
#include "lifecycle/stdio_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "fixture.hpp"
#include "lifecycle/daemon_start.hpp"
#include "lifecycle/status_report.hpp"
#include "proc/run_capture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::lifecycle {
namespace {
using testing::FakeDaemon;
using testing::Scratch;
using testing::write_script;
namespace fs = std::filesystem;
namespace control = protocol::control;

// The bridge on a thread, its standard streams socket pairs held by the test.
class Bridge {
 public:
  // The first end of each pair goes to the bridge and the second stays with the test, so closing
  // or shutting down one side is seen as an end of stream on the other.
  Bridge(const paths::Environment& env, const ProgramPlace& place) {
    int in[2], out[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out);
    in_.reset(in[0]), in_peer_.reset(in[1]), out_.reset(out[0]), out_peer_.reset(out[1]);
    timeval limit{30, 0};  // a stuck bridge fails the test instead of hanging it
    ::setsockopt(out_peer_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The async policy forces a real thread; a deferred call would not run until result(), after
    // exchange() had already waited for a reply. `env` and `place` are captured by copy because
    // callers pass temporaries that are gone once the constructor returns.
    result_ = std::async(std::launch::async, [this, env, place] {
      auto status = run_stdio_bridge(env, place, in_.get(), out_.get());
      out_.reset();  // the test sees the end of the output
      return status;
    });
  }
  // Shutting down the input lets a bridge that is still relaying finish. The wait must come before
  // the descriptors are closed, since the thread uses `in_` and `out_`. After result() the future
  // is no longer valid and there is nothing to wait for.
  ~Bridge() {
    ::shutdown(in_peer_.get(), SHUT_RDWR);
    if (result_.valid()) result_.wait();
  }
  int input() const { return in_peer_.get(); }
  int output() const { return out_peer_.get(); }
  // Closes only the writing direction: the bridge reads an end of input, while its output, a
  // separate pair, can still be read.
  void end_input() { ::shutdown(in_peer_.get(), SHUT_WR); }
  // Call it at most once, because get() empties the future. It blocks until the bridge returns.
  Status result() { return result_.get(); }

 private:
  proc::UniqueFd in_, in_peer_, out_, out_peer_;
  std::future<Status> result_;
};

// No argv[0] and a path where no file is created, so no plaxond lies beside the program and the
// search has to go on to the other places.
ProgramPlace runner(const Scratch& scratch) { return ProgramPlace{std::nullopt, scratch / "self/runner"}; }

// Says hello through the bridge and sends a "D" frame larger than the
// bridge's buffer, which the fake daemon echoes.
void exchange(Bridge& bridge) {
  control::Hello hello;
  hello.client = "test";
  ASSERT_TRUE(protocol::write_control_frame_fd(bridge.input(), hello));
  auto reply = protocol::read_frame_fd(bridge.output());
  // A read has three outcomes: an error, an empty optional at the end of the stream, or a frame.
  // The first two are told apart in the failure text.
  ASSERT_TRUE(reply && *reply) << (reply ? "end of stream" : reply.error().to_string());
  const auto* message = (*reply)->get<protocol::Control>();
  ASSERT_TRUE(message && message->is<control::HelloOk>());

  protocol::Bytes big(20000);
  // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. The sequence
  // repeats only after 256 bytes, which makes most lost or misplaced pieces visible in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(protocol::write_frame_fd(bridge.input(), protocol::FrameKind::Data, big));
  auto echo = protocol::read_frame_fd(bridge.output());
  ASSERT_TRUE(echo && *echo);
  const auto* data = (*echo)->get<protocol::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, big);
}

TEST(StdioBridge, RelaysBothWaysUntilInputEnds) {
  Scratch scratch;
  // Without a trigger FIFO the socket is already listening when this constructor returns, so the
  // bridge connects without starting anything.
  FakeDaemon daemon(scratch.socket(), {});
  Bridge bridge(scratch.env(), runner(scratch));
  exchange(bridge);
  bridge.end_input();
  EXPECT_TRUE(bridge.result());
}

TEST(StdioBridge, EndsWhenTheDaemonCloses) {
  Scratch scratch;
  // Held in an optional so that the test can destroy the daemon while the bridge is still
  // relaying.
  std::optional<FakeDaemon> daemon;
  daemon.emplace(scratch.socket(), testing::FakeDaemonOptions{});
  Bridge bridge(scratch.env(), runner(scratch));
  exchange(bridge);
  daemon.reset();  // closes the connection
  EXPECT_TRUE(bridge.result());
  char byte;
  EXPECT_EQ(::read(bridge.output(), &byte, 1), 0);
}

// The start road: a missing or stale socket starts the daemon located by
// the usual rules (here a fake plaxond on PATH), which in turn has the fake
// daemon bind the socket.
TEST(StdioBridge, StartsTheDaemonWhenNobodyListens) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale socket file" : "no socket directory");
    Scratch scratch;
    if (stale) {
      fs::create_directories(scratch.socket().parent_path());
      fs::permissions(scratch.socket().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
      // The socket is bound but never listened on, and its descriptor closes at the end of this
      // block. The file stays behind, so a connection attempt finds a path that nobody answers.
      proc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, scratch.socket().c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // The script writes its arguments, joined by spaces, into the FIFO named by TRIGGER. That
    // wakes the fake daemon, which only then binds the socket.
    write_script(scratch / "fakebin/plaxond", "#!/bin/sh\nprintf '%s' \"$*\" > \"$TRIGGER\"\n");
    testing::FakeDaemonOptions options;
    options.trigger_fifo = scratch / "trigger";
    // Must come before the bridge: the constructor creates the FIFO, and without it the script's
    // redirection would make an ordinary file.
    FakeDaemon daemon(scratch.socket(), options);
    Bridge bridge(scratch.env({{"TRIGGER", (scratch / "trigger").string()}}), runner(scratch));
    exchange(bridge);
    bridge.end_input();
    EXPECT_TRUE(bridge.result());
    EXPECT_EQ(daemon.trigger_text(), "serve");
  }
}

TEST(StdioBridge, StartFailures) {
  struct Case {
    const char* name;
    bool daemon_script;
    bool systemd_unit;
    std::string message;
  };
  Scratch probe;
  // {root} and {socket} are filled in inside the loop, because each case gets its own scratch tree
  // and so its own paths.
  const std::vector<Case> cases = {
      {"no daemon program", false, false,
       "locating plaxond binary: no plaxond beside {root}/self/runner or in the running app"},
      {"started daemon never listens", true, false, "could not reach plaxond at {socket}"},
      {"systemd start fails", false, true,
       "the daemon is supervised by systemd, but `systemctl --user start plaxond.service` failed: unit failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    if (c.daemon_script) write_script(scratch / "fakebin/plaxond", "#!/bin/sh\nexit 0\n");
    if (c.systemd_unit) {
      write_script(scratch / "config/systemd/user/plaxond.service", "[Service]\n");
      // `$2` is the verb, since `--user` comes first. is-enabled succeeds, which marks the daemon
      // as supervised; start fails with padded text on stderr, and the expected message shows the
      // padding trimmed.
      write_script(scratch / "fakebin/systemctl",
                   "#!/bin/sh\ncase \"$2\" in is-enabled) exit 0;; start) echo ' unit failed ' >&2; exit 1;; esac\n");
    }
    // This PATH replaces the fixture's default entry. With fakebin first, the fake systemctl is
    // found before one in /bin.
    Bridge bridge(scratch.env({{"PATH", (scratch / "fakebin").string() + ":/bin"}}), runner(scratch));
    // The input is never ended here: a failed start has to return by itself rather than wait for
    // the client.
    auto status = bridge.result();
    ASSERT_FALSE(status);
    std::string expected = c.message;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, scratch.root().string());
    if (auto at = expected.find("{socket}"); at != std::string::npos)
      expected.replace(at, 8, scratch.socket().string());
    EXPECT_EQ(status.error().to_string(), expected);
    char byte;
    EXPECT_EQ(::read(bridge.output(), &byte, 1), 0);  // nothing before the relay
  }
}

TEST(DaemonStart, WaitingForTheDetachIsBounded) {
  Scratch scratch;
  proc::SpawnOptions options;
  options.program = "/bin/sleep";
  options.argv = {"/bin/sleep", "60"};
  auto child = proc::spawn(options);
  ASSERT_TRUE(child);
  // The child sleeps for 60 s and the limit is 50 ms. Running out of time is a successful result
  // holding false, not an error, so both layers are checked.
  auto ended = proc::wait_exit_within(*child, std::chrono::milliseconds(50));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  proc::kill_and_reap(child->pid);
}

TEST(DaemonStart, RefusedOtherwiseThanAbsentStartsNothing) {
  EXPECT_STREQ(sandbox_hint(EPERM), sandbox_hint(EACCES));
  EXPECT_STREQ(sandbox_hint(ENOENT), "");
  Scratch scratch;
  // The script leaves a marker file next to itself, so the missing marker at the end proves that
  // it was not run.
  write_script(scratch / "fakebin/plaxond", "#!/bin/sh\ntouch \"$0.ran\"\n");
  // A regular file in the place of a directory makes the connection fail with ENOTDIR, which is
  // neither a missing socket nor one that nobody listens on.
  std::ofstream(scratch / "file") << "x";
  auto fd = connect_or_start_daemon(scratch / "file/plaxond.sock", scratch.env(), runner(scratch));  // ENOTDIR
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().to_string(),
            "connecting to plaxond at " + (scratch / "file/plaxond.sock").string() + " failed: Not a directory");
  EXPECT_FALSE(fs::exists(scratch / "fakebin/plaxond.ran"));
}

}  // namespace
}  // namespace plaxon::lifecycle

namespace plaxon::lifecycle {
namespace {

// Without XDG_RUNTIME_DIR the socket lies in a shared temporary directory:
// a runtime directory there that is not private is refused, so neither the
// bridge nor the status report talks to a socket someone else put there.
TEST(DaemonSocketPath, RefusesASharedFallbackRuntimeDirectory) {
  testing::Scratch scratch;
  // Built by hand because Scratch::env() would set XDG_RUNTIME_DIR and the fallback under TMPDIR
  // would not be reached.
  const paths::Environment env{{"HOME", (scratch / "home").string()}, {"TMPDIR", (scratch / "tmp").string()}};
  const auto dir = scratch / ("tmp/plaxond-" + std::to_string(::getuid()));
  EXPECT_EQ(daemon_socket_path(env), dir / "plaxond.sock");  // absent: the daemon will create it

  std::filesystem::create_directories(dir);
  // Set explicitly, since the mode given by create_directories depends on the umask.
  std::filesystem::permissions(dir, std::filesystem::perms(0777));
  const auto refused = daemon_socket_path(env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing the runtime dir " + dir.string());
  EXPECT_FALSE(run_stdio_bridge(env, ProgramPlace{}, -1, -1));
  EXPECT_FALSE(run_status(true, StatusContext{env, ProgramPlace{}, "0", std::chrono::seconds(5)}, -1));

  std::filesystem::permissions(dir, std::filesystem::perms(0700));
  // The same environment is accepted again once the mode is 0700, so the answer follows the
  // directory's present state and not an earlier refusal.
  EXPECT_EQ(daemon_socket_path(env), dir / "plaxond.sock");
}

}  // namespace
}  // namespace plaxon::lifecycle

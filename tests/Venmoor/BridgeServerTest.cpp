// The socket server in this process: its options, its exits (start-up
// deadline, shutdown, exclusive client, a second server, a listener that
// fails), and a stream that the client cancels by speaking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <future>
#include <thread>

#include "GuestLog.hpp"
#include "SimulatorIPC/IPC.hpp"
#include "Venmoor/Support/BridgeServer.hpp"

namespace VenmoorSupport {
namespace {

using namespace std::chrono_literals;

TEST(BridgeServeOptions, ReadsFlagsInPairsAndReplacesUnusableValues) {
  GuestLog log;
  using O = std::vector<std::string>;
  EXPECT_EQ(BridgeServeOptions::idleTimeout({}, 300), 300);
  // A leading space and a plus sign are allowed, but the "12x" below shows that trailing
  // characters are not.
  EXPECT_EQ(BridgeServeOptions::idleTimeout(O{"--idle-timeout", " +12"}, 300), 12);
  // Zero, text without digits, trailing characters and a number beyond 32 bits each fall back to
  // the given 300.
  for (const char* bad : {"0", "abc", "12x", "99999999999"})
    EXPECT_EQ(BridgeServeOptions::idleTimeout(O{"--idle-timeout", bad}, 300), 300) << bad;
  EXPECT_TRUE(log.contains("[BridgeServer] ignoring unusable --idle-timeout 'abc'; using 300s"));
  // The start-up timeout has no fallback value, so an unusable one means no deadline at all.
  EXPECT_EQ(BridgeServeOptions::startupTimeout(O{"--startup-timeout", "-5"}), std::nullopt);
  EXPECT_TRUE(log.contains("[BridgeServer] ignoring unusable --startup-timeout '-5'"));
  EXPECT_EQ(BridgeServeOptions::startupTimeout(O{"--startup-timeout", "2"}), 2);
  // A flag at an odd position is a value, not a flag; the first pair wins.
  EXPECT_EQ(BridgeServeOptions::startupTimeout(O{"x", "--startup-timeout", "2"}), std::nullopt);
  EXPECT_EQ(BridgeServeOptions::idleTimeout(O{"--idle-timeout", "5", "--idle-timeout", "6"}, 300), 5);
  // Words match in any case, and a number is true when it is not 0, so " +007" counts as yes.
  for (const char* yes : {"yes", "1", " +007", "True"})
    EXPECT_TRUE(BridgeServeOptions::exitOnDisconnect(O{"--exit-on-disconnect", yes})) << yes;
  for (const char* no : {"no", "0", "", "false"})
    EXPECT_FALSE(BridgeServeOptions::exitOnDisconnect(O{"--exit-on-disconnect", no})) << no;
  // A flag without a value forms no pair and is passed over.
  EXPECT_FALSE(BridgeServeOptions::exitOnDisconnect(O{"--exit-on-disconnect"}));
}

TEST(BridgeServer, PollTimeoutMilliseconds) {
  // Seconds become milliseconds within 1000 and the largest int. 2147483 seconds still fit as
  // 2147483000, while 2147484 would give 2147484000 and is cut to 2147483647. Zero and negative
  // values rise to one second.
  const std::vector<std::pair<long long, int>> cases = {
      {0, 1000}, {1, 1000}, {2147483, 2147483000}, {2147484, 2147483647}, {-4, 1000}};
  for (auto [seconds, milliseconds] : cases) EXPECT_EQ(BridgeServer::pollTimeoutMilliseconds(seconds), milliseconds);
}

class Server : public ::testing::Test {
 protected:
  // Must stay above path, whose initializer asks the log for its home directory.
  GuestLog log;
  std::string path = (log.home() / "guest.sock").string();
  std::function<void()> prepare = [] {};
  std::function<BridgeSocketResponse(std::string_view)> handler = [](std::string_view r) {
    return BridgeRPC::handle(r);
  };

  // Runs the server on its own thread. The thread reaches path, prepare and handler through this,
  // so a test must set them before calling start. The returned future must be kept, because
  // destroying it waits for the server to end.
  std::future<int> start(std::optional<int> startup = std::nullopt, bool exclusive = false) {
    auto future = std::async(std::launch::async,
                             [=, this] { return BridgeServer::serve(path, 30, startup, exclusive, prepare, handler); });
    // Ready once the socket accepts: the server says so after it listens
    // (the path appears at bind, before that).
    for (int i = 0; i < 3000 && !serving(); ++i)
      if (future.wait_for(10ms) == std::future_status::ready) break;
    // Reached when the server is serving, has already ended, or after 3000 waits of 10 ms, about
    // 30 seconds.
    return future;
  }
  bool serving() const {
    for (const auto& line : log.lines())
      if (line.starts_with("[BridgeServer] serving on " + path + " ")) return true;
    return false;
  }
  int connect() {
    auto fd = SimulatorIPC::IPCSocket::connect(path, 10);
    EXPECT_TRUE(fd);
    return fd.value_or(-1);
  }
  static void send(int fd, const std::string& text) {
    SimulatorIPC::IPCSocket::writeFrame(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  static std::string receive(int fd) {
    auto bytes = SimulatorIPC::IPCSocket::readFrame(fd);
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(Server, WithNoClientBeforeTheStartupDeadlineItExits) {
  auto status = start(1);
  // The bounded wait comes first because get would wait without limit.
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_TRUE(log.contains("[BridgeServer] serving on " + path + " (idle timeout 30s)"));
  EXPECT_TRUE(log.contains("[BridgeServer] initial client timeout; exiting"));
  // The server removes its socket path when it exits.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Server, AnswersFramesUntilAClientAsksForShutdown) {
  // The deadline of one second is shorter than the pause below, so a deadline still running would
  // end the server before the second connection.
  auto status = start(1);
  int fd = connect();
  send(fd, R"j({"version":6,"id":"a","command":{"ping":{}}})j");
  EXPECT_EQ(receive(fd), R"j({"id":"a","result":{"answers":[],"exitCode":0},"version":6})j");
  ::close(fd);
  // The start-up deadline no longer applies after the first client.
  std::this_thread::sleep_for(2s);
  fd = connect();
  send(fd, R"j({"version":6,"id":"b","command":{"shutdown":{}}})j");
  EXPECT_EQ(receive(fd), R"j({"id":"b","result":{"answers":[],"exitCode":0},"version":6})j");
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_TRUE(log.contains("[BridgeServer] shutdown requested by client; exiting"));
  EXPECT_FALSE(log.contains("[BridgeServer] initial client timeout; exiting"));
  ::close(fd);
}

TEST_F(Server, AnExclusiveClientLeavingEndsTheServerAndASecondServerYields) {
  auto status = start(std::nullopt, true);
  // The second server on the same path returns 0 at once and leaves the first one serving, as the
  // connection below shows.
  EXPECT_EQ(BridgeServer::serve(path, 30, std::nullopt, false, prepare, handler), 0);  // the lock is held
  int fd = connect();
  send(fd, R"j({"version":6,"id":"b","command":{"shutdown":{}}})j");
  receive(fd);
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  // The client asked for shutdown and still holds its descriptor, yet the exclusive rule is what
  // the log names as the reason.
  EXPECT_TRUE(log.contains("[BridgeServer] exclusive client disconnected; exiting"));
  ::close(fd);
}

TEST_F(Server, AListenerThatFailsEndsTheServerWithStatusOne) {
  // Once bound, the listening descriptor is replaced by a file: poll says
  // readable and accept fails with ENOTSOCK, which no retry mends.
  prepare = [this] {
    // Descriptors 0 to 2 are the standard streams, so the search starts at 3.
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_un address{};
      socklen_t length = sizeof address;
      // Fails for unused numbers and for descriptors that are not sockets, which are skipped.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      // The path must match too, since the process may hold other local sockets.
      if (address.sun_family != AF_UNIX || path != address.sun_path) continue;
      int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(file, fd);
      ::close(file);
      // By now dup2 has closed the listener and put the file under the same number, so the server
      // goes on polling a descriptor it takes for its own.
      return;
    }
    ADD_FAILURE() << "no listener found";
  };
  auto status = start(std::nullopt);
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 1);
  bool logged = false;
  for (const auto& line : log.lines()) logged |= line.starts_with("[BridgeServer] accept failed: ");
  EXPECT_TRUE(logged);
}

/// Emits one result, then waits until cancelled.
class UntilCancelled : public BridgeResponseStream {
 public:
  // The wait tests the flag, so a cancel that comes before it is not lost. The limit of 60 seconds
  // lets the thread end even if no cancel arrives.
  void run(const std::function<bool(const std::string&)>& emit) override {
    emit(R"({"first":true})");
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 60s, [&] { return cancelled_; });
  }
  void cancel() override {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    changed_.notify_all();
    ++cancels;
  }
  // Atomic because the test reads it without the lock.
  std::atomic<int> cancels{0};

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool cancelled_ = false;
};

TEST_F(Server, AClientThatSpeaksDuringAStreamCancelsItAndTheConnectionEnds) {
  auto stream = std::make_shared<UntilCancelled>();
  // Shutdown still goes to the real handler, so the test can end the server; any other request
  // gets the stream. The lambda refers to the local stream, which is declared before the future
  // and so outlives the server thread.
  handler = [&](std::string_view request) {
    if (request.find("shutdown") != std::string_view::npos) return BridgeRPC::handle(request);
    return BridgeSocketResponse{std::shared_ptr<BridgeResponseStream>(stream)};
  };
  auto status = start();
  int fd = connect();
  send(fd, R"j({"version":6,"id":"q","command":{"ping":{}}})j");
  EXPECT_EQ(receive(fd), R"({"first":true})");
  char byte = 'x';
  // One raw byte, not a whole frame, is enough to cancel the stream.
  ASSERT_EQ(::write(fd, &byte, 1), 1);
  EXPECT_THROW(receive(fd), SimulatorIPC::IPCError);  // closed by the server
  // The stream is cancelled exactly once, though the client's byte and the closing connection
  // could both be reasons to do it.
  EXPECT_EQ(stream->cancels.load(), 1);
  ::close(fd);
  // The server serves the next client.
  fd = connect();
  send(fd, R"j({"version":6,"id":"b","command":{"shutdown":{}}})j");
  receive(fd);
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace VenmoorSupport

// The relay in process, on its forwarded-connection variant: a Beast client
// on one end of a socket pair, a fake daemon socket on the other side, which
// also writes through the relay's direct stream.
#include "remote_relay/client.hpp"

#include "async/clock.hpp"
#include "remote_relay/direct.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace plaxon::remote_relay {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Local = asio::local::stream_protocol;
using namespace std::chrono_literals;

const std::string kToken = "relayrelayrelayrelayrelayrelay00";
constexpr std::size_t kBurst = 200 * 1024;

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plaxon-relay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* dir : {"run", "state/plaxon", "home"}) fs::create_directories(root_ / dir);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("PLAXOND_SOCK");
    ::unsetenv("PLAXON_CHANNEL");
    std::ofstream(root_ / "state" / "plaxon" / "pair.token") << kToken;
    daemon_path_ = root_ / "daemon.sock";
    daemon_ = std::thread([this] { fake_daemon(); });
    worker_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    worker_.join();
    daemon_stop_ = true;
    ::shutdown(daemon_listen_fd_, SHUT_RDWR);
    daemon_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Echoes what it reads; a read holding "B" is answered with kBurst bytes,
  // one holding "X" runs `scenario` with the relay's direct stream.
  void fake_daemon() {
    // Shared with the connection threads, which may outlive this loop.
    auto io = std::make_shared<asio::io_context>();
    Local::acceptor acceptor(*io, Local::endpoint(daemon_path_.string()));
    daemon_listen_fd_ = acceptor.native_handle();
    ready_ = true;
    while (!daemon_stop_) {
      boost::system::error_code ec;
      Local::socket socket(*io);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::thread([this, io, moved = std::move(socket)]() mutable {
        Local::socket s = std::move(moved);  // closed before io goes
        char buffer[4096];
        boost::system::error_code read_ec;
        for (;;) {
          const auto n = s.read_some(asio::buffer(buffer), read_ec);
          if (read_ec) return;
          const std::string got(buffer, n);
          if (got == "X") {
            scenario(s, direct_stream_of_peer(s.native_handle()));
            scenario_done = true;
            continue;
          }
          const std::string answer = got.find('B') != std::string::npos ? std::string(kBurst, 'x') : got;
          asio::write(s, asio::buffer(answer), read_ec);
        }
      }).detach();
    }
  }

  // A forwarded connection: the relay on one end of a socket pair, a
  // WebSocket client on the other.
  // A small `send_buffer` makes the relay's writes to the client partial.
  websocket::stream<Local::socket> connect(int send_buffer = 0, RelayLimits limits = {}) {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (send_buffer != 0) {
      EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
      EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer), 0);
    }
    spawn_wss_client(io_.get_executor(), proc::UniqueFd(fds[0]), StreamKind::unix_forwarded, "",
                     ClientInputs{gate_, gate_->generation(), nullptr, daemon_path_, limits});
    websocket::stream<Local::socket> ws(client_io_);
    ws.next_layer().assign(Local(), fds[1]);
    return ws;
  }

  void handshake(websocket::stream<Local::socket>& ws, const std::string& host, websocket::response_type& response) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::origin, "https://box.tailnet");
      request.set(beast::http::field::sec_websocket_protocol, "plaxond." + kToken);
    }));
    boost::system::error_code ec;
    ws.handshake(response, host, "/plaxon/ws", ec);
  }

  void open(websocket::stream<Local::socket>& ws) {
    websocket::response_type response;
    handshake(ws, "box.tailnet:8790", response);
    ASSERT_EQ(response.result_int(), 101);
    ws.binary(true);
  }
  // Runs `run` on the fake daemon's side of the connection, on its thread.
  void start_scenario(websocket::stream<Local::socket>& ws,
                      std::function<void(Local::socket&, std::shared_ptr<DirectStream>)> run) {
    scenario = std::move(run);
    scenario_done = false;
    ws.write(asio::buffer(std::string("X")));
  }
  void wait_scenario() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!scenario_done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(scenario_done);
  }

  std::function<void(Local::socket&, std::shared_ptr<DirectStream>)> scenario;
  std::atomic<bool> scenario_done{false};
  fs::path root_, daemon_path_;
  std::atomic<bool> ready_{false}, daemon_stop_{false};
  int daemon_listen_fd_ = -1;
  std::thread daemon_, worker_;
  asio::io_context io_, client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<ConnectionGate> gate_ = std::make_shared<ConnectionGate>();
};

TEST_F(RelayTest, ForwardedClientIsRelayedAndLargeOutputComesInPieces) {
  auto ws = connect();
  websocket::response_type response;
  handshake(ws, "box.tailnet:8790", response);
  ASSERT_EQ(response.result_int(), 101);
  EXPECT_EQ(response[beast::http::field::sec_websocket_protocol], "plaxond." + kToken);
  ws.binary(true);

  ws.write(asio::buffer(std::string("ping-bytes")));
  beast::flat_buffer buffer;
  std::string echoed;
  while (echoed.size() < 10) {
    ws.read(buffer);
    echoed += beast::buffers_to_string(buffer.data());
    buffer.clear();
  }
  EXPECT_EQ(echoed, "ping-bytes");

  ws.write(asio::buffer(std::string("B")));
  std::size_t total = 0, messages = 0;
  while (total < kBurst) {
    ws.read(buffer);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_LE(buffer.size(), 65536u);
    total += buffer.size();
    ++messages;
    buffer.clear();
  }
  EXPECT_EQ(total, kBurst);
  EXPECT_GE(messages, 4u);

  // A token change closes the relay with a close message without code.
  gate_->advance();
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::none);
}

TEST_F(RelayTest, ForwardedClientWithALoopbackHostIsRefused) {
  auto ws = connect();
  websocket::response_type response;
  handshake(ws, "localhost", response);
  EXPECT_EQ(response.result_int(), 403);
}

// Frames on the raw socket once the handshake is done: the relay's frames
// come unmasked; a client's carry a mask, here all zero.
std::string client_frame(unsigned char opcode, const std::string& payload) {
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  return frame + payload;
}

// Up to `n` bytes that arrive within `wait`.
std::string read_raw(Local::socket& socket, std::size_t n, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const auto r = ::read(socket.native_handle(), buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.append(buffer, static_cast<std::size_t>(r));
  }
  return got;
}

TEST_F(RelayTest, PingsEveryThirtySecondsAndClosesAClientThatLeavesOneUnanswered) {
  async::SkippableClock::skip({});
  auto ws = connect();
  websocket::response_type response;
  handshake(ws, "box.tailnet:8790", response);
  ASSERT_EQ(response.result_int(), 101);
  auto& socket = ws.next_layer();
  const auto send = [&](const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); };
  // An echo shows the relay, and with it the ping timer, has started.
  send(client_frame(0x2, "hi"));
  ASSERT_EQ(read_raw(socket, 4, 20s), "\x82\x02hi");

  const std::string ping("\x89\x00", 2), close("\x88\x00", 2);
  async::SkippableClock::skip(29s);
  EXPECT_EQ(read_raw(socket, 2, 300ms), "");
  async::SkippableClock::skip(1s);
  EXPECT_EQ(read_raw(socket, 2, 20s), ping);
  // Answered: the next tick pings again. (The echo also shows the timer is
  // armed again before the clock moves.)
  send(client_frame(0xA, ""));
  send(client_frame(0x2, "ok"));
  ASSERT_EQ(read_raw(socket, 4, 20s), "\x82\x02ok");
  async::SkippableClock::skip(30s);
  EXPECT_EQ(read_raw(socket, 2, 20s), ping);
  // Unanswered: the tick after closes with a close message without code.
  // (An echo first, so the timer is armed again before the clock moves.)
  send(client_frame(0x2, "no"));
  ASSERT_EQ(read_raw(socket, 4, 20s), "\x82\x02no");
  async::SkippableClock::skip(30s);
  EXPECT_EQ(read_raw(socket, 2, 20s), close);
}

iovec part(const std::string& bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

// Bytes the daemon writes straight to the client and bytes it writes to its
// socket, mixed while the client reads slowly (the relay's writes are then
// often partial), arrive in the order written.
TEST_F(RelayTest, DirectAndRelayedBytesArriveInTheOrderWritten) {
  auto ws = connect(8192);
  open(ws);
  constexpr int kRecords = 600;
  const auto record = [](int i) {
    return std::to_string(i) + ":" +
           std::string(static_cast<std::size_t>(i * 7919 % 30000), static_cast<char>('a' + i % 26)) + "\n";
  };
  std::string expected;
  for (int i = 0; i < kRecords; ++i) expected += record(i);
  std::atomic<int> direct{0}, relayed{0};
  start_scenario(ws, [&](Local::socket& s, std::shared_ptr<DirectStream> stream) {
    if (!stream) return;
    bool drained = false;
    for (int i = 0; i < kRecords; ++i) {
      const auto bytes = record(i);
      const iovec parts[] = {part(bytes)};
      // Every fifth goes to the socket; the one after it waits for the
      // relay to catch up, as a daemon's output often does.
      const auto until = std::chrono::steady_clock::now() + (i % 5 == 1 ? 2s : 0s);
      bool taken = false;
      while (i % 5 != 0 && !(taken = stream->try_send(parts, bytes.size(), drained)) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      if (taken) {
        ++direct;
        continue;
      }
      asio::write(s, asio::buffer(bytes));
      drained = false;
      ++relayed;
    }
  });
  std::string got;
  beast::flat_buffer buffer;
  for (std::size_t messages = 1; got.size() < expected.size(); ++messages) {
    ws.read(buffer);
    got += beast::buffers_to_string(buffer.data());
    buffer.clear();
    if (messages % 32 == 0) std::this_thread::sleep_for(1ms);
  }
  wait_scenario();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
  EXPECT_GT(direct.load(), 0);
  EXPECT_GT(relayed.load(), 0);
}

// A direct write the client's socket took only in part: no direct write
// goes until its rest is out, and the rest goes before anything else of the
// relay's (relayed bytes, a pong, the close message).
TEST_F(RelayTest, TheRestOfAPartDirectWriteGoesOutFirst) {
  auto ws = connect(4096);
  open(ws);
  bool pong = false;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong = true;
  });
  const std::string big(60000, 'a'), after("after");
  bool big_taken = false, after_taken = true;
  start_scenario(ws, [&](Local::socket& s, std::shared_ptr<DirectStream> stream) {
    if (!stream) return;
    const iovec first[] = {part(big)}, second[] = {part(after)};
    bool drained = false;
    big_taken = stream->try_send(first, big.size(), drained);
    after_taken = stream->try_send(second, after.size(), drained);
    if (!after_taken) asio::write(s, asio::buffer(after));
  });
  wait_scenario();
  EXPECT_TRUE(big_taken);
  EXPECT_FALSE(after_taken);
  // The pong is written before the relay reads on, so before the echo.
  ws.ping({});
  ws.write(asio::buffer(std::string("echo")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), big);
  std::string got;
  while (got.find("echo") == std::string::npos) {
    buffer.clear();
    ws.read(buffer);
    const auto message = beast::buffers_to_string(buffer.data());
    if (message.find("echo") != std::string::npos) {
      EXPECT_TRUE(pong);
    }
    got += message;
  }
  EXPECT_EQ(got, after + "echo");

  // The token changes while a rest waits: the close message comes after it.
  const std::string second_big(60000, 'b');
  start_scenario(ws, [&](Local::socket&, std::shared_ptr<DirectStream> stream) {
    const iovec parts[] = {part(second_big)};
    bool drained = false;
    big_taken = stream && stream->try_send(parts, second_big.size(), drained);
    gate_->advance();
  });
  wait_scenario();
  EXPECT_TRUE(big_taken);
  buffer.clear();
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), second_big);
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

// A client that leaves the rest of a direct write unread is dropped like
// one that leaves a relayed message unread.
TEST_F(RelayTest, AClientThatLeavesTheRestOfADirectWriteUnreadIsDropped) {
  RelayLimits limits;
  limits.send_stall = 200ms;
  auto ws = connect(4096, limits);
  open(ws);
  const std::string big(60000, 'a');
  bool taken = false;
  start_scenario(ws, [&](Local::socket&, std::shared_ptr<DirectStream> stream) {
    const iovec parts[] = {part(big)};
    bool drained = false;
    taken = stream && stream->try_send(parts, big.size(), drained);
  });
  wait_scenario();
  EXPECT_TRUE(taken);
  pollfd hung{ws.next_layer().native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&hung, 1, 20'000), 1);
  EXPECT_NE(hung.revents & (POLLRDHUP | POLLHUP), 0);
}

}  // namespace
}  // namespace plaxon::remote_relay

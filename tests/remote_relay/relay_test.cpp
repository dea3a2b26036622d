// The relay in process, on its forwarded-connection variant: a Beast client
// on one end of a socket pair, a fake daemon socket on the other side.
#include "remote_relay/client.hpp"

#include "async/clock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

  // Echoes what it reads; a read holding "B" is answered with kBurst bytes.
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
      std::thread([io, moved = std::move(socket)]() mutable {
        Local::socket s = std::move(moved);  // closed before io goes
        char buffer[4096];
        boost::system::error_code read_ec;
        for (;;) {
          const auto n = s.read_some(asio::buffer(buffer), read_ec);
          if (read_ec) return;
          const std::string got(buffer, n);
          const std::string answer = got.find('B') != std::string::npos ? std::string(kBurst, 'x') : got;
          asio::write(s, asio::buffer(answer), read_ec);
        }
      }).detach();
    }
  }

  // A forwarded connection: the relay on one end of a socket pair, a
  // WebSocket client on the other.
  websocket::stream<Local::socket> connect() {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    spawn_wss_client(io_.get_executor(), fds[0], StreamKind::unix_forwarded, "",
                     ClientInputs{gate_, gate_->generation(), nullptr, daemon_path_, RelayLimits{}});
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

}  // namespace
}  // namespace plaxon::remote_relay

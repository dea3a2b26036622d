// The relay past the upgrade: the input is what a client sends after an
// accepted upgrade (its frames, masked as a client's must be), written by
// a client on one end of a socket pair after a fixed upgrade request; the
// relay (its forwarded-connection variant, as the tailnet listener starts
// it) serves the other end and passes the messages to a daemon socket that
// this target listens on and reads to its end, all on one thread.
//
// Checks: the upgrade is answered with 101; the daemon socket receives
// exactly the binary messages that Beast's own reading of the frames (with
// the relay's message limit) gives before its first error or text message,
// whole and in order; and the relay then closes both sides.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "../replay/fuzz_check.hpp"
#include "paths/paths.hpp"
#include "remote_relay/client.hpp"
#include "remote_relay/gate.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Local = asio::local::stream_protocol;
using namespace plaxon;
using fuzz::check;

constexpr std::size_t kMaxMessage = 4096;
const std::string kToken = "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfu00";
const std::string kRequest =
    "GET /plaxon/ws HTTP/1.1\r\nHost: box.tailnet:8790\r\nOrigin: https://box.tailnet\r\n"
    "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: plaxond." +
    kToken + "\r\n\r\n";

struct World {
  asio::io_context io;
  fs::path daemon_path;
  std::unique_ptr<Local::acceptor> acceptor;
  std::shared_ptr<remote_relay::ConnectionGate> gate = std::make_shared<remote_relay::ConnectionGate>();
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    std::string pattern = (fs::temp_directory_path() / "plaxon-relay-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "a temporary directory");
    const fs::path root = pattern;
    for (const char* dir : {"run", "state", "home"}) fs::create_directories(root / dir);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    auto token = paths::pair_token_path();
    check(token.has_value(), "the token's path");
    fs::create_directories(token->parent_path());
    std::ofstream(*token) << kToken;
    made->daemon_path = root / "daemon.sock";
    made->acceptor = std::make_unique<Local::acceptor>(made->io, Local::endpoint(made->daemon_path.string()));
    return made;
  }();
  return *w;
}

// Beast's reading of the frames: the binary messages before the first
// error or text message.
std::string reference(std::string_view frames) {
  asio::io_context io;
  beast::test::stream client(io);
  websocket::stream<beast::test::stream> ws(io);
  ws.next_layer().connect(client);
  ws.read_message_max(kMaxMessage);
  ws.next_layer().append(kRequest);
  ws.next_layer().append(frames);
  ws.next_layer().close_remote();
  beast::error_code ec;
  ws.accept(ec);
  check(!ec, "the fixed upgrade is accepted");
  std::string out;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec || !ws.got_binary()) break;
    out += beast::buffers_to_string(buffer.data());
  }
  return out;
}

// Reads `socket` to its end into `into`; `done` set then. `head_read`
// runs once when what was read holds a whole response head.
void read_all(Local::socket& socket, std::string& into, bool& done, std::function<void()> head_read = nullptr) {
  auto buffer = std::make_shared<std::array<char, 65536>>();
  socket.async_read_some(asio::buffer(*buffer), [&socket, &into, &done, buffer, head_read](boost::system::error_code ec,
                                                                                           std::size_t n) mutable {
    into.append(buffer->data(), n);
    if (head_read && into.find("\r\n\r\n") != std::string::npos) std::exchange(head_read, nullptr)();
    if (ec) {
      done = true;
      return;
    }
    read_all(socket, into, done, std::move(head_read));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  const auto frames = fuzz::text(data, size);
  const std::string expected = reference(frames);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  remote_relay::RelayLimits limits;
  limits.max_message = kMaxMessage;
  limits.ping_period = std::chrono::hours(1);
  limits.send_stall = std::chrono::hours(1);
  remote_relay::spawn_wss_client(
      w.io.get_executor(), plaxon::proc::UniqueFd(fds[0]), remote_relay::StreamKind::unix_forwarded, "",
      remote_relay::ClientInputs{w.gate, w.gate->generation(), nullptr, w.daemon_path, limits});
  Local::socket client(w.io);
  client.assign(Local(), fds[1]);
  // The frames follow once the upgrade is answered, as a client's do.
  const std::string sent(frames);
  asio::async_write(client, asio::buffer(kRequest), [](boost::system::error_code, std::size_t) {});
  std::string answer, passed;
  bool client_done = false, daemon_done = false, accepted = false;
  read_all(client, answer, client_done, [&] {
    asio::async_write(client, asio::buffer(sent), [&client](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      client.shutdown(Local::socket::shutdown_send, ignored);
    });
  });
  Local::socket daemon(w.io);
  w.acceptor->async_accept(daemon, [&](boost::system::error_code ec) {
    check(!ec, "the relay's connection is accepted");
    accepted = true;
    read_all(daemon, passed, daemon_done);
  });
  w.io.restart();
  while (!client_done || !accepted || !daemon_done) w.io.run_one();
  // Whatever is still posted (the relay's last steps) runs before the
  // next input.
  w.io.poll();
  check(answer.starts_with("HTTP/1.1 101 "), "the upgrade is answered with 101");
  check(passed == expected, "the daemon gets the binary messages, whole and in order");
  return 0;
}

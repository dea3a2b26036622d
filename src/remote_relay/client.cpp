// The connection task of a WebSocket client: handshake, relay, closing.
// Everything of one connection runs on its own strand: three loops (client
// to daemon, daemon to client, pings) and the task that waits for the first
// of them to end, then closes both sides in order. The daemon's sessions
// may also write to the client stream from their own threads (direct.hpp);
// the relay's writes pass through Guarded, which keeps them and those apart.
#include "remote_relay/client.hpp"
#include "async/task_end.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/core.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "async/clock.hpp"
#include "async/doorbell.hpp"
#include "async/lanes.hpp"
#include "base/error.hpp"
#include "base/shortage.hpp"
#include "remote/pair_token.hpp"
#include "remote/upgrade_check.hpp"
#include "remote_relay/direct.hpp"

namespace plaxon::remote_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using DaemonSocket = asio::local::stream_protocol::socket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Limits on the request head: bytes, reads, and reads that arrive slowly.
constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kMaxHeadReads = 512;
constexpr std::size_t kSlowHeadReads = 64;
constexpr std::size_t kSlowHeadAverage = 128;
constexpr std::size_t kRelayBuffer = 65536;
constexpr std::size_t kWriteBuffer = 128 * 1024;
// How long the close message and the client's answer to it may take.
constexpr auto kCloseLimit = 5s;

using PingTimer = asio::basic_waitable_timer<async::SkippableClock, async::SkippableWaitTraits>;

template <class Buffers>
std::uint8_t first_byte(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    const asio::const_buffer buffer(*it);
    if (buffer.size() != 0) return *static_cast<const std::uint8_t*>(buffer.data());
  }
  return 0;
}

// The client stream under the WebSocket layer. Once a direct stream is
// attached, every write of the relay's (messages, pings, pongs, close) is
// marked as on the stream from its start to its last byte, and a rest that
// a direct write left goes out before it.
template <class Stream>
class Guarded {
 public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  explicit Guarded(Stream stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }
  void attach(std::shared_ptr<DirectStream> direct) { direct_ = std::move(direct); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { write(b, std::move(handler)); }, token, buffers);
  }

  /// Sends the rest a direct write left, unless a write of the relay's
  /// has taken it (or is sending it).
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (!direct_ || !direct_->begin_flush(rest_)) {
            asio::post(get_executor(), [h = std::move(handler)]() mutable { h(boost::system::error_code()); });
            return;
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::async_write(next_, asio::buffer(rest_),
                            asio::bind_executor(
                                ex, [this, h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                                  direct_->end_flush();
                                  if (parked_) {
                                    auto parked = std::move(*parked_);
                                    parked_.reset();
                                    std::move(parked)(ec);
                                  }
                                  h(ec);
                                }));
        },
        token);
  }

 private:
  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler handler) {
    if (!direct_) {
      next_.async_write_some(buffers, std::move(handler));
      return;
    }
    auto ex = asio::get_associated_executor(handler, get_executor());
    switch (direct_->begin_write(first_byte(buffers), rest_)) {
      case DirectStream::Start::wait:  // behind the rest being sent
        parked_.emplace(
            asio::bind_executor(ex, [this, buffers, h = std::move(handler)](boost::system::error_code ec) mutable {
              if (ec) {
                h(ec, 0);
                return;
              }
              write(buffers, std::move(h));
            }));
        return;
      case DirectStream::Start::flush_first:
        asio::async_write(next_, asio::buffer(rest_),
                          asio::bind_executor(ex, [this, buffers, h = std::move(handler)](boost::system::error_code ec,
                                                                                          std::size_t) mutable {
                            direct_->end_flush();
                            if (ec) {
                              direct_->end_write(true);
                              h(ec, 0);
                              return;
                            }
                            write_marked(buffers, std::move(h));
                          }));
        return;
      case DirectStream::Start::write:
        write_marked(buffers, std::move(handler));
        return;
    }
  }

  template <class Buffers, class Handler>
  void write_marked(const Buffers& buffers, Handler handler) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    const std::size_t size = asio::buffer_size(buffers);
    next_.async_write_some(buffers, asio::bind_executor(ex, [this, size, h = std::move(handler)](
                                                                boost::system::error_code ec, std::size_t n) mutable {
                             // A write that took only part goes on at once: still on the stream.
                             direct_->end_write(ec || n == size);
                             h(ec, n);
                           }));
  }

  Stream next_;
  std::shared_ptr<DirectStream> direct_;
  std::vector<std::uint8_t> rest_;
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> parked_;
};

template <class Stream, class Handler>
void async_teardown(beast::role_type role, Guarded<Stream>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Stream>
struct Relay : std::enable_shared_from_this<Relay<Stream>> {
  Relay(Stream stream, ClientInputs in)
      : ws(Guarded<Stream>(std::move(stream))),
        daemon(ws.get_executor()),
        ping_timer(ws.get_executor()),
        stall_timer(ws.get_executor()),
        deadline(ws.get_executor()),
        bell(ws.get_executor()),
        room(ws.get_executor()),
        inputs(std::move(in)) {}
  ~Relay() {
    if (direct) direct->input()->finish();
  }

  void stop() {
    if (direct) direct->close();
    stop_requested = true;
    bell.ring();
    room.ring();
  }
  void close_client() {
    if (direct) direct->close();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  websocket::stream<Guarded<Stream>> ws;
  DaemonSocket daemon;
  PingTimer ping_timer;
  asio::steady_timer stall_timer, deadline;
  async::Doorbell bell;
  async::Doorbell room;  // the connection took kept input below the mark
  ClientInputs inputs;
  std::shared_ptr<DirectStream> direct;
  bool stop_requested = false;
  bool text_received = false;
  bool ping_outstanding = false;
  bool stalled = false;
  bool timed_out = false;
  bool reading_client = false;
  bool sending = false;   // a message to the client is being written
  bool flushing = false;  // the rest of a direct write is being written
  bool stall_armed = false;
  std::chrono::steady_clock::time_point send_started;
  int running = 0;
};

std::optional<std::string> header_text(const http::request<http::empty_body>& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return remote::printable_header(std::string_view(it->value().data(), it->value().size()));
}

bool is_websocket_upgrade(const http::request<http::empty_body>& request) {
  return websocket::is_upgrade(request) && request[http::field::sec_websocket_version] == "13" &&
         !request[http::field::sec_websocket_key].empty();
}

template <class Stream>
Error handshake_error(const Relay<Stream>& relay, const boost::system::error_code& ec) {
  if (relay.timed_out) return Error("handshake timed out");
  return Error(fmt::format("handshake failed: {}", ec.message()));
}

// Reads the request head within the limits; the request, or the error.
template <class Stream>
asio::awaitable<Result<http::request<http::empty_body>>> read_request_head(Relay<Stream>& relay) {
  auto& stream = beast::get_lowest_layer(relay.ws);
  beast::flat_buffer buffer(kHeadLimit);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimit);
  std::size_t reads = 0, bytes = 0;
  while (!parser.is_header_done()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    if (ec) co_return fail(handshake_error(relay, ec));
    ++reads;
    bytes += n;
    if (reads > kMaxHeadReads || (reads > kSlowHeadReads && bytes / reads < kSlowHeadAverage))
      co_return fail("handshake failed: the request head came in too many small pieces");
  }
  if (buffer.size() != 0) co_return fail("handshake failed: bytes after the request head");
  co_return parser.release();
}

// The handshake within the time limit; the accepted subprotocol entry is
// echoed. A refusal answers the bare status line.
template <class Stream>
asio::awaitable<Status> handshake(std::shared_ptr<Relay<Stream>> relay, const std::optional<std::string>& token) {
  relay->deadline.expires_after(relay->inputs.limits.handshake);
  relay->deadline.async_wait([weak = std::weak_ptr(relay)](boost::system::error_code ec) {
    auto r = weak.lock();
    if (ec || !r) return;
    r->timed_out = true;
    r->close_client();
  });
  auto request = co_await read_request_head(*relay);
  if (!request) co_return fail(std::move(request.error()));
  if (!is_websocket_upgrade(*request)) co_return fail("handshake failed: not a WebSocket upgrade request");

  const remote::UpgradeRequest checked{std::string(request->target()), header_text(*request, http::field::origin),
                                       header_text(*request, http::field::host),
                                       header_text(*request, http::field::sec_websocket_protocol)};
  auto verdict = remote::check_upgrade_request(checked, token, relay->inputs.origins.get());
  if (const auto* refusal = std::get_if<remote::UpgradeRefusal>(&verdict)) {
    const auto status = http::int_to_status(refusal->status);
    const auto answer =
        fmt::format("HTTP/1.1 {} {}\r\n\r\n", refusal->status, std::string_view(http::obsolete_reason(status)));
    co_await asio::async_write(beast::get_lowest_layer(relay->ws), asio::buffer(answer), kTuple);
    relay->close_client();
    co_return fail("refused: {}", refusal->reason);
  }
  const auto entry = std::get<remote::UpgradeAccept>(verdict).protocol;
  relay->ws.set_option(websocket::stream_base::decorator(
      [entry](websocket::response_type& response) { response.set(http::field::sec_websocket_protocol, entry); }));
  auto [ec] = co_await relay->ws.async_accept(*request, kTuple);
  if (ec) co_return fail(handshake_error(*relay, ec));
  relay->deadline.cancel();
  if (relay->timed_out) co_return fail("handshake timed out");
  co_return Status{};
}

// The socket's name asks the daemon to serve it on this relay's lane, so
// the bytes passed between the two cross no thread; the daemon finds the
// relay's direct stream by it.
template <class Stream>
asio::awaitable<Status> connect_daemon(Relay<Stream>& relay) {
  const auto& path = relay.inputs.daemon_socket;
  auto& daemon = relay.daemon;
  const auto context = fmt::format("connecting {}", path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(Error::errno_error(errno).context(context));
  auto name = async::lane_socket_name();
  if (!name) name = relay_socket_name();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  relay.direct = std::make_shared<DirectStream>(*name, fd);
  relay.ws.next_layer().attach(relay.direct);
  if (name->size() <= sizeof address.sun_path) {
    std::memcpy(address.sun_path, name->data(), name->size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size())) == 0)
      register_direct_stream(*name, relay.direct);
  }
  boost::system::error_code ec;
  daemon.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(Error::io(ec).context(context));
  }
  std::tie(ec) = co_await daemon.async_connect(asio::local::stream_protocol::endpoint(path.string()), kTuple);
  if (ec) co_return fail(Error::io(ec).context(context));
  co_return Status{};
}

template <class Stream>
void loop_ended(Relay<Stream>& relay) {
  --relay.running;
  relay.stop();
}

// One message's bytes to the daemon connection: kept for it (then, while
// too much is kept, the client is not read), or written to the daemon
// socket, whole, before the connection has taken over; false ends the relay.
template <class Stream>
asio::awaitable<bool> pass_on(Relay<Stream>& relay, asio::const_buffer message) {
  auto& input = *relay.direct->input();
  const std::span bytes(static_cast<const std::uint8_t*>(message.data()), message.size());
  switch (input.put(bytes)) {
    case DirectInput::Put::gone:
      co_return false;
    case DirectInput::Put::kept:
      while (input.full() && !relay.stop_requested) co_await relay.room.wait();
      co_return true;
    case DirectInput::Put::to_socket:
      break;
  }
  for (std::size_t at = 0; at < bytes.size();) {
    auto [ec, n] = co_await relay.daemon.async_write_some(message + at, kTuple);
    at += n;
    input.wrote(n, ec || at == bytes.size());
    if (ec) co_return false;
  }
  co_return true;
}

// Client to daemon: every binary message is passed on whole before the
// next is read; a text message ends the relay.
template <class Stream>
asio::awaitable<void> client_to_daemon(std::shared_ptr<Relay<Stream>> relay) {
  beast::flat_buffer buffer;
  relay->reading_client = true;
  for (;;) {
    auto [ec, n] = co_await relay->ws.async_read(buffer, kTuple);
    if (ec || relay->stop_requested) break;
    if (!relay->ws.got_binary()) {
      relay->text_received = true;
      break;
    }
    if (!co_await pass_on(*relay, buffer.data()) || relay->stop_requested) break;
    buffer.consume(buffer.size());
  }
  relay->reading_client = false;
  loop_ended(*relay);
}

// One timer watches the sends: armed when a send starts and it is not
// armed, it looks at the send in progress when it fires and waits again
// only for that one, so a message costs no timer of its own.
template <class Stream>
void arm_stall_check(const std::shared_ptr<Relay<Stream>>& relay) {
  relay->stall_armed = true;
  relay->stall_timer.expires_at(relay->send_started + relay->inputs.limits.send_stall);
  relay->stall_timer.async_wait([weak = std::weak_ptr(relay)](boost::system::error_code timer_ec) {
    auto r = weak.lock();
    if (!r) return;
    r->stall_armed = false;
    if (timer_ec || !(r->sending || r->flushing)) return;
    if (std::chrono::steady_clock::now() - r->send_started < r->inputs.limits.send_stall) {
      arm_stall_check(r);
      return;
    }
    r->stalled = true;
    r->close_client();
    r->stop();
  });
}

template <class Stream>
void start_send(const std::shared_ptr<Relay<Stream>>& relay) {
  relay->send_started = std::chrono::steady_clock::now();
  if (!relay->stall_armed) arm_stall_check(relay);
}

// Daemon to client: each read becomes one binary message. A send that the
// client leaves unread for `send_stall` drops the client. The reads go
// through the direct stream, which then knows the relay holds bytes.
template <class Stream>
asio::awaitable<void> daemon_to_client(std::shared_ptr<Relay<Stream>> relay) {
  std::vector<char> buffer(kRelayBuffer);
  bool wait = true;  // after a send, more is often there already
  for (;;) {
    if (wait) {
      auto [ec] = co_await relay->daemon.async_wait(asio::socket_base::wait_read, kTuple);
      if (ec || relay->stop_requested) break;
    }
    const long n = relay->direct->read(buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait = true;
      continue;
    }
    if (n <= 0 || relay->stop_requested) break;
    wait = false;
    start_send(relay);
    relay->sending = true;
    auto [write_ec, written] =
        co_await relay->ws.async_write(asio::buffer(buffer.data(), static_cast<std::size_t>(n)), kTuple);
    relay->sending = false;
    relay->direct->sent();
    if (write_ec) break;
  }
  loop_ended(*relay);
}

// Sends what a direct write left (watched as a send), unless a write of
// the relay's took it first.
template <class Stream>
asio::awaitable<void> flush_rest(std::shared_ptr<Relay<Stream>> relay) {
  if (relay->flushing) co_return;
  if (!relay->sending) start_send(relay);
  relay->flushing = true;
  auto [ec] = co_await relay->ws.next_layer().async_flush(kTuple);
  relay->flushing = false;
  if (ec) relay->stop();
}

// A ping every period; one left without a pong by the next tick ends the
// relay. A late tick moves the following ones back a full period.
template <class Stream>
asio::awaitable<void> pings(std::shared_ptr<Relay<Stream>> relay) {
  for (;;) {
    relay->ping_timer.expires_after(relay->inputs.limits.ping_period);
    auto [ec] = co_await relay->ping_timer.async_wait(kTuple);
    if (ec || relay->stop_requested || relay->ping_outstanding) break;
    relay->ping_outstanding = true;
    auto [ping_ec] = co_await relay->ws.async_ping({}, kTuple);
    if (ping_ec) break;
  }
  loop_ended(*relay);
}

template <class Stream>
asio::awaitable<void> close_both(std::shared_ptr<Relay<Stream>> relay) {
  boost::system::error_code ec;
  relay->ping_timer.cancel();
  if (relay->direct) relay->direct->input()->finish();
  relay->daemon.shutdown(asio::socket_base::shutdown_send, ec);
  if (!relay->stalled) {
    relay->deadline.expires_after(kCloseLimit);
    relay->deadline.async_wait([weak = std::weak_ptr(relay)](boost::system::error_code timer_ec) {
      if (auto r = weak.lock(); r && !timer_ec) r->close_client();
    });
    websocket::close_reason reason;
    if (relay->text_received)
      reason = websocket::close_reason(websocket::close_code::unknown_data, "the session protocol is binary");
    co_await relay->ws.async_close(reason, kTuple);
    // The client's answer to the close arrives through the pending read.
    while (relay->reading_client) co_await relay->bell.wait();
    relay->deadline.cancel();
  }
  relay->close_client();
  relay->daemon.close(ec);
  relay->stall_timer.cancel();
  while (relay->running > 0) co_await relay->bell.wait();
}

template <class Stream>
void start_loop(const std::shared_ptr<Relay<Stream>>& relay, asio::awaitable<void> loop) {
  ++relay->running;
  // A loop that ended in a fault (no memory) ends as one that finished:
  // the relay stops, and its close does not wait for it.
  asio::co_spawn(relay->ws.get_executor(), std::move(loop), [relay](const std::exception_ptr& fault) {
    if (!fault) return;
    async::LogShortage{"a remote relay loop"}(fault);
    loop_ended(*relay);
  });
}

template <class Stream>
asio::awaitable<Status> serve_connection(Stream stream, ClientInputs inputs) {
  auto token = remote::read_pair_token();
  if (!token) co_return fail(std::move(token.error()));
  auto relay = std::make_shared<Relay<Stream>>(std::move(stream), std::move(inputs));
  auto& ws = relay->ws;
  ws.read_message_max(relay->inputs.limits.max_message);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.auto_fragment(false);
  ws.binary(true);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});

  if (auto shaken = co_await handshake(relay, *token); !shaken) co_return shaken;
  if (auto connected = co_await connect_daemon(*relay); !connected) co_return connected;

  ws.control_callback([raw = relay.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) raw->ping_outstanding = false;
  });
  const auto executor = ws.get_executor();
  auto admitted = relay->inputs.gate->enter(relay->inputs.generation, [weak = std::weak_ptr(relay), executor] {
    asio::post(executor, [weak] {
      if (auto r = weak.lock()) r->stop();
    });
  });
  if (admitted) {
    relay->direct->input()->when_room([weak = std::weak_ptr(relay), executor] {
      asio::post(executor, [weak] {
        if (auto r = weak.lock()) r->room.ring();
      });
    });
    relay->direct->open(beast::get_lowest_layer(ws).native_handle(), [weak = std::weak_ptr(relay), executor] {
      asio::post(executor, [weak] {
        auto r = weak.lock();
        if (!r) return;
        // A flush that failed would leave the rest unsent for good: the
        // relay ends instead.
        auto failed = [weak](const std::exception_ptr& fault) {
          if (!fault) return;
          if (is_shortage(fault)) async::log_ended("a remote relay's flush", fault);
          if (auto relay = weak.lock()) relay->stop();
        };
        try {
          asio::co_spawn(r->ws.get_executor(), flush_rest(r), failed);
        } catch (...) {
          failed(std::current_exception());
        }
      });
    });
    start_loop(relay, client_to_daemon(relay));
    start_loop(relay, daemon_to_client(relay));
    start_loop(relay, pings(relay));
    while (!relay->stop_requested) co_await relay->bell.wait();
    relay->inputs.gate->leave(*admitted);
  }
  co_await close_both(relay);
  ws.control_callback();
  if (relay->stalled)
    co_return fail("dropped: the client read nothing for {} ms", relay->inputs.limits.send_stall.count());
  if (relay->text_received) co_return fail("closed: text message on a binary framed stream");
  co_return Status{};
}

template <class Stream>
void spawn_on(asio::strand<asio::any_io_executor> strand, Stream stream, ClientInputs inputs, std::string log_prefix) {
  asio::co_spawn(strand, serve_connection(std::move(stream), std::move(inputs)),
                 [log_prefix = std::move(log_prefix)](std::exception_ptr failure, Status status) {
                   std::string why;
                   if (failure)
                     why = "the connection task failed unexpectedly";
                   else if (!status)
                     why = status.error().to_string();
                   else
                     return;
                   const auto line = fmt::format("{}{}", log_prefix, why);
                   remote::log_to_stderr(line);
                 });
}

}  // namespace

void spawn_wss_client(const asio::any_io_executor& executor, proc::UniqueFd fd, StreamKind kind, std::string peer,
                      ClientInputs inputs) {
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  auto strand = asio::make_strand(async::pick_lane(executor));
  boost::system::error_code ec;
  // The descriptor stays `fd`'s until a socket holds it.
  if (kind == StreamKind::unix_forwarded) {
    asio::local::stream_protocol::socket socket(strand);
    socket.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return;
    fd.release();
    spawn_on(strand, std::move(socket), std::move(inputs), "plaxond: tailscale: ");
    return;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  asio::ip::tcp::socket socket(strand);
  socket.assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) return;
  fd.release();
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  spawn_on(strand, std::move(socket), std::move(inputs), fmt::format("plaxond: wss {}: ", peer));
}

}  // namespace plaxon::remote_relay

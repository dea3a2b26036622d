// Lookup, connection and attach request first; then the loop. The loop, the
// input pump, the signal pump and the attach reader run as coroutines on
// one strand and meet through one channel of loop events, so the loop is
// the only writer on the connection and the reader the only reader. The
// user's terminal is put back on every way out once raw mode was set.
#include "client/attach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/attach_keys.hpp"
#include "client/attach_reader.hpp"
#include "client/entry.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/screen.hpp"
#include "client/tab_ids.hpp"
#include "client/text.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct AttachRequest {
  std::string target;
  std::optional<protocol::CreateSpec> create;
};

Result<AttachRequest> plan_request(const std::vector<protocol::SessionInfo>& sessions, const AttachArgs& args,
                                   std::string_view scheme, TermSize size) {
  const auto match = match_tab_target(sessions, args.target, scheme);
  if (const auto* failed = std::get_if<tab_match::Failed>(&match)) return fail("{}", failed->message);
  if (const auto* found = std::get_if<tab_match::Found>(&match)) return AttachRequest{found->session.id, std::nullopt};
  if (args.no_create) return AttachRequest{args.target, std::nullopt};
  protocol::CreateSpec spec;
  spec.name = args.target;
  spec.cwd = absolute_dir(args.cwd);
  spec.argv = args.argv;
  spec.rows = args.observe ? 24 : size.rows;
  spec.cols = args.observe ? 80 : size.cols;
  return AttachRequest{args.target, std::move(spec)};
}

// The first control message the daemon answers with.
asio::awaitable<Result<ctl::Attached>> read_attached(DaemonStream& stream) {
  using R = Result<ctl::Attached>;
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return R(fail("unexpected attach reply: {}", render_frame(std::nullopt)));
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    if (const auto* attached = control->get_if<ctl::Attached>()) co_return R(*attached);
    if (const auto* error = control->get_if<ctl::Error>()) co_return R(fail("{}", error->message));
    co_return R(fail("unexpected attach reply: {}", render_control(*control)));
  }
}

// This client runs in the session `id` of the daemon it talks to.
bool inside_session(const std::string& id) {
  const char* own = std::getenv("PLAXOND_SESSION_ID");
  return own && id == own;
}

bool has_cap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The state of one attachment, shared by the loop and the tasks beside it.
struct Attachment {
  Attachment(DaemonStream s, asio::strand<asio::any_io_executor> strand)
      : stream(std::move(s)), events(strand, 64), signals(strand), input(strand) {}
  DaemonStream stream;
  AttachShared shared;
  LoopChannel events;
  asio::signal_set signals;
  asio::posix::stream_descriptor input;
  std::string session_id;
  DetachScanner keys;
  termios saved{};
  bool must_restore = false;
  // Frames to the daemon in order: each is written at once, without
  // waiting, when nothing is left before it; the rest waits in `pending`
  // for the socket to take more.
  std::string pending;
  bool draining = false;
  std::optional<Error> send_failed;

  Status send_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload) {
    if (send_failed) return std::unexpected(*send_failed);
    auto header = protocol::encode_frame_header(kind, payload.size());
    if (!header) return std::unexpected(std::move(header.error()));
    std::size_t taken = 0;
    if (pending.empty()) {
      iovec iov[2] = {{header->data(), header->size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = payload.empty() ? 1 : 2;
      ssize_t n;
      do {
        n = ::sendmsg(stream.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail_send(errno);
      taken = n < 0 ? 0 : static_cast<std::size_t>(n);
      if (taken == header->size() + payload.size()) return {};
    }
    const std::size_t from_header = std::min(taken, header->size());
    pending.append(reinterpret_cast<const char*>(header->data()) + from_header, header->size() - from_header);
    const std::size_t from_payload = taken - from_header;
    pending.append(reinterpret_cast<const char*>(payload.data()) + from_payload, payload.size() - from_payload);
    return {};
  }
  Status send_control(const protocol::Control& message) {
    const std::string json = protocol::control_to_json(message);
    return send_frame(protocol::FrameKind::Control,
                      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  }
  Status fail_send(int err) {
    send_failed = Error::errno_error(err);
    return std::unexpected(*send_failed);
  }
  /// Writes what `pending` holds as far as the socket takes it now.
  void write_pending() {
    while (!pending.empty() && !send_failed) {
      const ssize_t n = ::send(stream.native_handle(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        fail_send(n < 0 ? errno : EPIPE);
      }
    }
  }

  void restore_terminal() {
    if (must_restore) ::tcsetattr(0, TCSANOW, &saved);
    must_restore = false;
  }
  /// Puts the output terminal back in its ordinary modes, with the cursor
  /// at the start of a line of its own.
  void reset_output() const {
    if (!::isatty(shared.out_fd)) return;
    std::string text(leave_alt_screen(shared.alt_screen));
    text += kTerminalReset;
    text += "\r\n";
    write_out(shared.out_fd, text);
  }
  static void write_out(int fd, std::string_view text) {
    while (!text.empty()) {
      const auto n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void stop() {
    events.close();
    boost::system::error_code ignored;
    signals.cancel(ignored);
    input.close(ignored);
    stream.close(ignored);
  }
};

// Until everything queued is written, or the socket failed or closed.
asio::awaitable<Status> flush(std::shared_ptr<Attachment> a) {
  for (;;) {
    if (a->send_failed) co_return Status(std::unexpected(*a->send_failed));
    if (a->pending.empty()) co_return Status();
    auto [ec] = co_await a->stream.async_wait(asio::socket_base::wait_write, kTuple);
    if (ec) {
      a->send_failed = Error::io(ec);
      continue;
    }
    a->write_pending();
  }
}

asio::awaitable<void> drain(std::shared_ptr<Attachment> a) {
  auto flushing = flush(a);
  co_await std::move(flushing);
  a->draining = false;
}

// What a send left over is written in the background.
Status sent(const std::shared_ptr<Attachment>& a, Status st) {
  if (st && !a->pending.empty() && !a->draining) {
    a->draining = true;
    asio::co_spawn(a->events.get_executor(), drain(a), asio::detached);
  }
  return st;
}

Status send_input(const std::shared_ptr<Attachment>& a, std::string_view bytes) {
  if (!a->shared.is_writer && !a->shared.claim_pending) {
    a->shared.claim_pending = true;
    const protocol::Control claim = ctl::ClaimWriter{};
    if (auto st = a->send_control(claim); !st) a->shared.claim_pending = false;
  }
  for (std::size_t at = 0; at < bytes.size(); at += protocol::kMaxDataFrame) {
    const auto piece = bytes.substr(at, protocol::kMaxDataFrame);
    auto st = a->send_frame(protocol::FrameKind::Data,
                            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (!st) return st;
  }
  return sent(a, Status());
}

// Keys go to the daemon from here, on the pump's own turn; the loop hears
// only of the detach key and the end of the input.
asio::awaitable<void> pump_input(std::shared_ptr<Attachment> a) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await a->input.async_read_some(asio::buffer(buffer), kTuple);
    LoopEvent event = loop_event::InputEnded{};
    if (!ec && n > 0) {
      const std::string_view bytes(buffer.data(), n);
      if (const auto at = a->keys.scan(bytes)) {
        if (*at > 0) send_input(a, bytes.substr(0, *at));
        event = loop_event::DetachKey{};
      } else if (send_input(a, bytes)) {
        continue;
      }
    }
    auto send = a->events.async_send(boost::system::error_code{}, std::move(event), kTuple);
    co_await std::move(send);
    co_return;
  }
}

asio::awaitable<void> pump_signals(std::shared_ptr<Attachment> a) {
  for (;;) {
    auto [ec, sig] = co_await a->signals.async_wait(kTuple);
    if (ec) co_return;
    LoopEvent event = sig == SIGWINCH ? LoopEvent(loop_event::WindowChanged{}) : LoopEvent(loop_event::Signalled{sig});
    auto send = a->events.async_send(boost::system::error_code{}, std::move(event), kTuple);
    auto [send_ec] = co_await std::move(send);
    if (send_ec) co_return;
  }
}

asio::awaitable<void> run_reader(std::shared_ptr<Attachment> a) {
  co_await attach_reader(a->stream, a->shared, a->events);
}

Status send_viewport(const std::shared_ptr<Attachment>& a) {
  const auto size = terminal_size();
  const auto payload = protocol::encode_viewport(protocol::Viewport{size.rows, size.cols, true});
  return sent(a, a->send_frame(protocol::FrameKind::Viewport, payload));
}

void say_raw(std::string_view text) { Attachment::write_out(2, text); }

// How the interactive loop ended.
struct LoopEnd {
  enum Kind { Quiet, Detached, ReaderEnded } kind = Quiet;
  int signal = 0;  ///< a terminating signal, else 0
  std::optional<std::int32_t> status;
  bool fell_behind = false;
};

// Leaves the session: an open paste is closed first so the program does not
// stay in paste mode, then the detach request.
asio::awaitable<void> leave(std::shared_ptr<Attachment> a) {
  if (a->keys.in_paste()) send_input(a, kPasteEnd);
  const protocol::Control detach = ctl::Detach{};
  a->send_control(detach);
  co_await flush(a);
}

asio::awaitable<LoopEnd> interactive_loop(std::shared_ptr<Attachment> a) {
  for (;;) {
    auto [ec, event] = co_await a->events.async_receive(kTuple);
    if (ec) co_return LoopEnd{};
    if (std::holds_alternative<loop_event::DetachKey>(event)) {
      co_await leave(a);
      co_return LoopEnd{LoopEnd::Detached, 0, std::nullopt, false};
    } else if (std::holds_alternative<loop_event::InputEnded>(event)) {
      co_return LoopEnd{};
    } else if (std::holds_alternative<loop_event::WindowChanged>(event) ||
               std::holds_alternative<loop_event::SendSize>(event)) {
      send_viewport(a);
    } else if (auto* sig = std::get_if<loop_event::Signalled>(&event)) {
      co_await leave(a);
      co_return LoopEnd{LoopEnd::Detached, sig->signal, std::nullopt, false};
    } else if (auto* ended = std::get_if<loop_event::ReaderEnded>(&event)) {
      co_return LoopEnd{LoopEnd::ReaderEnded, 0, ended->status, false};
    }
  }
}

// The daemon lets go of a live session's attachment only when the client
// fell too far behind its output.
asio::awaitable<bool> session_alive(const std::string& id) {
  auto sessions = co_await probe_daemon();
  if (!sessions || !*sessions) co_return false;
  co_return std::any_of((*sessions)->begin(), (*sessions)->end(), [&](const auto& s) { return s.id == id; });
}

std::string end_message(const LoopEnd& end, std::string_view session_id) {
  switch (end.kind) {
    case LoopEnd::Quiet:
      return {};
    case LoopEnd::Detached:
      return fmt::format("[detached — session {} still running]\r\n", session_id);
    case LoopEnd::ReaderEnded:
      if (end.status) return fmt::format("[session exited: status {}]\r\n", *end.status);
      if (end.fell_behind)
        return fmt::format("[disconnected: this terminal fell behind the output — session {} still running]\r\n",
                           session_id);
      return "[disconnected]\r\n";
  }
  return {};
}

asio::awaitable<void> observe_loop(std::shared_ptr<Attachment> a) {
  for (;;) {
    auto [ec, event] = co_await a->events.async_receive(kTuple);
    if (ec || std::holds_alternative<loop_event::ReaderEnded>(event) ||
        std::holds_alternative<loop_event::Signalled>(event))
      co_return;
  }
}

// Reads keystrokes from a descriptor of its own on the terminal, so that
// the non-blocking mode the reactor sets never reaches the user's shell.
Result<int> open_input() {
  if (const char* name = ::ttyname(0)) {
    const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return fail("cannot open the terminal for reading: {}", std::strerror(errno));
}

asio::awaitable<Status> run_interactive(std::shared_ptr<Attachment> a, bool writer) {
  a->shared.is_writer = writer;
  if (::tcgetattr(0, &a->saved) != 0) co_return Status(fail("stdin is not a tty (tcgetattr failed)"));
  auto input = open_input();
  if (!input) co_return Status(std::unexpected(std::move(input.error())));
  a->input.assign(*input);
  termios raw = a->saved;
  ::cfmakeraw(&raw);
  a->must_restore = true;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    a->must_restore = false;
    co_return Status(fail("tcsetattr failed"));
  }
  boost::system::error_code ec;
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGQUIT}) a->signals.add(sig, ec);
  if (ec) {
    a->restore_terminal();
    co_return Status(fail(Error(ec.message()).context("installing SIGWINCH handler")));
  }
  asio::co_spawn(a->events.get_executor(), run_reader(a), asio::detached);
  asio::co_spawn(a->events.get_executor(), pump_input(a), asio::detached);
  asio::co_spawn(a->events.get_executor(), pump_signals(a), asio::detached);
  auto loop = asio::co_spawn(a->events.get_executor(), interactive_loop(a), asio::use_awaitable);
  LoopEnd end = co_await std::move(loop);
  a->stop();
  if (end.kind == LoopEnd::ReaderEnded && !end.status) end.fell_behind = co_await session_alive(a->session_id);
  a->reset_output();
  a->restore_terminal();
  say_raw(end_message(end, a->session_id));
  print_scrollback_staged(a->shared.staged_history);
  if (end.signal != 0) {
    ::signal(end.signal, SIG_DFL);
    ::raise(end.signal);
  }
  co_return Status();
}

// An observer on a terminal keeps the keyboard's signals (Ctrl-C, and
// Ctrl-\ that the help names for leaving) but stops the echo, so typed keys
// do not land on the watched screen.
void quiet_keyboard(Attachment& a) {
  if (::tcgetattr(0, &a.saved) != 0) return;
  termios quiet = a.saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  a.must_restore = ::tcsetattr(0, TCSANOW, &quiet) == 0;
}

asio::awaitable<Status> run_observer(std::shared_ptr<Attachment> a, const ctl::Attached& attached) {
  const auto size = terminal_size();
  if (attached.rows != size.rows || attached.cols != size.cols)
    say_raw(fmt::format("session is {}x{}; your terminal is {}x{} — display may wrap differently\n", attached.rows,
                    attached.cols, size.rows, size.cols));
  boost::system::error_code ec;
  a->signals.add(SIGINT, ec);
  if (ec) co_return Status(fail(Error(ec.message()).context("installing SIGINT handler")));
  a->signals.add(SIGQUIT, ec);
  quiet_keyboard(*a);
  asio::co_spawn(a->events.get_executor(), run_reader(a), asio::detached);
  asio::co_spawn(a->events.get_executor(), pump_signals(a), asio::detached);
  auto loop = asio::co_spawn(a->events.get_executor(), observe_loop(a), asio::use_awaitable);
  co_await std::move(loop);
  a->stop();
  a->reset_output();
  a->restore_terminal();
  co_return Status();
}

}  // namespace

InputSplit split_at_detach(std::string_view bytes) {
  const auto at = bytes.find(kDetachKey);
  if (at == std::string_view::npos) return {bytes, false};
  return {bytes.substr(0, at), true};
}

asio::awaitable<Status> attach_session(const AttachArgs& args, std::string scheme) {
  // Checked before the attach request, whose size would resize the session.
  if (termios probe{}; !args.observe && ::tcgetattr(0, &probe) != 0)
    co_return Status(fail("stdin is not a tty (tcgetattr failed)"));
  run_on_one_thread();
  // One connection: the lookup, sent with the hello, then the attach
  // request on it.
  ConnectOptions options;
  options.role = protocol::HelloRole::attach;
  options.snapshots = !args.observe || args.grid_diff;
  options.grid_diff = args.grid_diff;
  options.after_hello = ctl::List{1};
  auto connection = co_await connect_daemon(std::move(options));
  if (!connection) co_return Status(std::unexpected(std::move(connection.error())));
  auto sessions = co_await read_list_answer(connection->stream);
  if (!sessions) co_return Status(std::unexpected(std::move(sessions.error())));
  const TermSize size = args.observe ? TermSize{} : terminal_size();
  auto plan = plan_request(*sessions, args, scheme, size);
  if (!plan) co_return Status(std::unexpected(std::move(plan.error())));
  if (!plan->create && inside_session(plan->target))
    co_return Status(fail("cannot attach to session {} from inside it", plan->target));

  ctl::Attach request;
  request.target = plan->target;
  request.create_if_missing = plan->create;
  request.rows = size.rows;
  request.cols = size.cols;
  request.mode = args.observe ? protocol::AttachMode::observe : protocol::AttachMode::interact;
  request.seq = 2;  // the list was 1: replies are cached by seq
  const protocol::Control message = request;
  if (auto st = co_await protocol::write_control_frame(connection->stream, message); !st) co_return st;
  auto attached = co_await read_attached(connection->stream);
  if (!attached) co_return Status(std::unexpected(std::move(attached.error())));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto a = std::make_shared<Attachment>(std::move(connection->stream), strand);
  a->shared.client_id = connection->client_id;
  a->shared.grid_mode = args.grid_diff && has_cap(connection->caps, "grid_diff");
  a->session_id = attached->id;
  if (args.observe) {
    auto observing = run_observer(a, *attached);
    co_return co_await std::move(observing);
  }
  say_raw(fmt::format("[attached to {} ({}) — detach with Ctrl-\\ ]\r\n", shown_text(attached->name),
                  shown_text(attached->id)));
  auto interacting = run_interactive(a, attached->writer);
  co_return co_await std::move(interacting);
}

}  // namespace plaxon::client

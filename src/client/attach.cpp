// Lookup, connection and attach request first; then the loop. The
// interactive loop is one poll over the keyboard, the connection and a pipe
// the signal handler writes to: a key read is written to the socket, and
// what the socket brings to the terminal, on the same turn. The observer's
// reader and signal pump run as coroutines on one strand and meet through
// one channel of loop events. The user's terminal is put back on every way
// out once raw mode was set.
#include "client/attach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fd_io.hpp"
#include "base/terminal_keys.hpp"
#include "client/attach_reader.hpp"
#include "client/entry.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/screen.hpp"
#include "client/tab_ids.hpp"
#include "client/text.hpp"
#include "client/within.hpp"
#include "protocol/attach_flags.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/payload_bytes.hpp"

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
      : stream(std::move(s)), events(strand, 64), signals(strand) {}
  DaemonStream stream;
  AttachShared shared;
  LoopChannel events;
  asio::signal_set signals;
  int input = -1;  ///< the keyboard, non-blocking
  std::string session_id;
  /// How the same attachment is asked for again once the session was
  /// carried to a new daemon image.
  struct Again {
    ConnectOptions options;
    bool observe = false;
    bool offer_tty = false;
  } again;
  /// Typed input that the old image did not take before the handoff; sent
  /// first once attached again.
  std::string unsent_input;
  DetachScanner keys;
  termios saved{};
  bool must_restore = false;
  // Frames to the daemon in order: each is written at once, without
  // waiting, when nothing is left before it; the rest waits in `pending`
  // for the socket to take more. `frames` holds the unwritten size of each
  // frame in `pending`; `head_started` says the first was partly written.
  std::string pending;
  std::deque<std::size_t> frames;
  bool head_started = false;
  std::optional<Error> send_failed;

  /// With `fd`, the descriptor rides with the frame's first byte (SCM_RIGHTS);
  /// it is sent only when nothing waits before the frame.
  Status send_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload, int fd = -1) {
    if (send_failed) return std::unexpected(*send_failed);
    auto header = protocol::encode_frame_header(kind, payload.size());
    if (!header) return std::unexpected(std::move(header.error()));
    std::size_t taken = 0;
    if (pending.empty()) {
      iovec iov[2] = {{header->data(), header->size()}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = payload.empty() ? 1 : 2;
      OneFdControl control;
      if (fd >= 0) carry_fd(msg, control, fd);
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
    frames.push_back(header->size() + payload.size() - taken);
    if (frames.size() == 1) head_started = taken > 0;
    return {};
  }
  /// Forgets the frames the socket has not begun to take (the rest of a
  /// frame it took part of is kept, so the stream stays whole).
  void drop_unsent() {
    const std::size_t keep = head_started && !frames.empty() ? frames.front() : 0;
    pending.resize(keep);
    frames.clear();
    if (keep != 0) frames.push_back(keep);
  }
  /// Takes out the data frames the socket has not begun to take, as their
  /// payloads joined; the other frames are dropped as drop_unsent() does.
  std::string take_unsent_data() {
    std::size_t at = head_started && !frames.empty() ? frames.front() : 0;
    std::string data;
    while (at + protocol::kFrameHeaderBytes <= pending.size()) {
      const auto* header = reinterpret_cast<const std::uint8_t*>(pending.data() + at);
      const std::size_t length = protocol::wire::load_u32(header + 1);
      if (header[0] == static_cast<std::uint8_t>(protocol::FrameKind::Data))
        data.append(pending, at + protocol::kFrameHeaderBytes, length);
      at += protocol::kFrameHeaderBytes + length;
    }
    drop_unsent();
    return data;
  }
  Status send_control(const protocol::Control& message, int fd = -1) {
    const std::string json = protocol::control_to_json(message);
    return send_frame(protocol::FrameKind::Control,
                      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), fd);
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
        taken_from_frames(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        fail_send(n < 0 ? errno : EPIPE);
      }
    }
  }

  void taken_from_frames(std::size_t n) {
    while (n != 0 && !frames.empty()) {
      const std::size_t part = std::min(n, frames.front());
      n -= part;
      frames.front() -= part;
      head_started = frames.front() != 0;
      if (frames.front() == 0) frames.pop_front();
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
    if (shared.origin_mode) text += kLeaveOriginMode;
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
  /// True while frames wait for the socket to take them.
  bool must_write() const { return !pending.empty() && !send_failed; }
  /// Until everything queued is written, the socket failed or closed, or
  /// `limit` passed (a daemon that takes nothing is left).
  void flush(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (must_write()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd out{stream.native_handle(), POLLOUT, 0};
      if (::poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail_send(errno);
      write_pending();
    }
  }
  void stop() {
    events.close();
    boost::system::error_code ignored;
    signals.cancel(ignored);
    if (input >= 0) ::close(input);
    input = -1;
    stream.close(ignored);
  }
};

// The pipe the signal handler writes each caught signal's number to.
int signal_pipe_in = -1;

void note_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = ::write(signal_pipe_in, &byte, 1);
  errno = saved;
}

// The interactive loop's signals, caught from open() until restore(): the
// window size, and every signal from outside that would end the client with
// the terminal still raw (Ctrl-C reaches the session as a key, not as SIGINT).
class SignalPipe {
 public:
  static constexpr std::array kSignals{SIGWINCH, SIGTERM, SIGHUP, SIGQUIT, SIGINT};

  SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe() {
    restore();
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make the signal pipe: {}", std::strerror(errno));
    out_ = fds[0];
    in_ = fds[1];
    signal_pipe_in = in_;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (::sigaction(kSignals[i], &action, &saved_[i]) != 0) {
        restore();
        return fail("installing the {} handler: {}", kSignals[i], std::strerror(errno));
      }
      installed_ = i + 1;
    }
    return {};
  }
  /// Puts back the handlers that were there before.
  void restore() {
    for (std::size_t i = 0; i < installed_; ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    installed_ = 0;
  }
  int fd() const { return out_; }
  /// The next caught signal, or 0.
  int take() const {
    unsigned char byte = 0;
    return ::read(out_, &byte, 1) == 1 ? byte : 0;
  }

 private:
  int out_ = -1, in_ = -1;
  std::array<struct sigaction, kSignals.size()> saved_{};
  std::size_t installed_ = 0;
};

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
  return {};
}

asio::awaitable<void> pump_signals(std::shared_ptr<Attachment> a) {
  for (;;) {
    auto [ec, sig] = co_await a->signals.async_wait(kTuple);
    if (ec) co_return;
    LoopEvent event = loop_event::Signalled{sig};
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
  return a->send_frame(protocol::FrameKind::Viewport, payload);
}

void say_raw(std::string_view text) { Attachment::write_out(2, text); }

// How the interactive loop ended.
struct LoopEnd {
  enum Kind { Quiet, Detached, ReaderEnded } kind = Quiet;
  int signal = 0;  ///< a terminating signal, else 0
  std::optional<std::int32_t> status;
  bool fell_behind = false;
  bool handed_off = false;
  bool lost = false;       ///< handed off, and no daemon holds the session now
  bool key_alone = false;  ///< the detach key came alone, after a quiet keyboard
};

// Leaves the session: input the daemon has not taken yet is not sent (it
// holds back a paste the program is slow to read); an open paste is closed
// so the program does not stay in paste mode, then the detach request.
// When the daemon takes none of it in time, closing the connection tells
// it instead, and it closes the paste itself.
void leave(const std::shared_ptr<Attachment>& a) {
  a->drop_unsent();
  if (a->keys.in_paste()) send_input(a, kPasteEnd);
  const protocol::Control detach = ctl::Detach{};
  a->send_control(detach);
  a->flush(std::chrono::seconds(2));
}

// What the daemon said when it let go of the terminal it read the keys
// from, else how the reader ended.
LoopEnd reader_end(const AttachDecoder& decoder, const AttachShared& shared) {
  switch (shared.tty_end.load()) {
    case AttachShared::tty_detached:
      return LoopEnd{LoopEnd::Detached, 0, std::nullopt, false};
    case AttachShared::tty_detached_alone: {
      LoopEnd end{LoopEnd::Detached, 0, std::nullopt, false};
      end.key_alone = true;
      return end;
    }
    case AttachShared::tty_input_ended:
      return LoopEnd{};
    default:
      return LoopEnd{LoopEnd::ReaderEnded, 0, decoder.status(), false};
  }
}

// Reads what has arrived and hands it to the decoder; false once the
// stream is done (its end, a read error, or what the decoder ends on).
bool read_daemon(int socket, AttachDecoder& decoder) {
  const auto into = decoder.read_buffer();
  const ssize_t n = ::recv(socket, into.data(), into.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  return n > 0 && decoder.commit(static_cast<std::size_t>(n));
}

// After a detach request while the daemon holds the terminal: until it has
// let go of it (the connection ends), so that nothing it writes lands after
// the terminal is reset. Bounded: a daemon that does not answer is left.
void await_release(const std::shared_ptr<Attachment>& a, AttachDecoder& decoder) {
  const int socket = a->stream.native_handle();
  for (int waited = 0; waited < 2000;) {
    pollfd fd{socket, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      waited += 100;
      continue;
    }
    if (!read_daemon(socket, decoder)) return;
  }
}

// Input read from the terminal that the daemon has not taken yet: enough
// that the detach key behind a long paste is still seen.
constexpr std::size_t kHeldInput = 1024 * 1024;

// How long the keyboard stays quiet before a paste is taken to be over.
constexpr std::chrono::milliseconds kTypedAheadQuiet{100};

// The keyboard, the connection and the signals, on this thread: a key goes
// to the socket at once (only the detach key ends the loop), what the
// socket brings goes to the terminal at once.
LoopEnd interactive_loop(const std::shared_ptr<Attachment>& a, const SignalPipe& signals) {
  // The daemon relays heavy output here to write; once it is all written,
  // the daemon may write to the terminal itself again.
  AttachDecoder decoder(
      a->shared, [a] { send_viewport(a); },
      [a](std::uint64_t mark) {
        a->send_control(protocol::Control(ctl::TtyDrained{{}, mark}));
      });
  const int socket = a->stream.native_handle();
  std::array<char, 8192> keys;
  auto keys_read = std::chrono::steady_clock::time_point{};
  bool side_closed = false;  // told of a handoff: nothing more is sent
  for (;;) {
    // While the daemon reads the terminal itself, the keys are not read
    // here; nor while it holds back as much as kHeldInput (the program is
    // slow to read a paste): the terminal holds the rest.
    const bool read_keys = !side_closed && !a->shared.tty_handed && a->pending.size() < kHeldInput;
    pollfd fds[3] = {{signals.fd(), POLLIN, 0},
                     {socket, static_cast<short>(POLLIN | (a->must_write() ? POLLOUT : 0)), 0},
                     {read_keys ? a->input : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return LoopEnd{};
    }
    if (fds[0].revents != 0) {
      while (const int sig = signals.take()) {
        if (sig == SIGWINCH) {
          send_viewport(a);
          continue;
        }
        leave(a);
        if (a->shared.tty_handed) await_release(a, decoder);
        return LoopEnd{LoopEnd::Detached, sig, std::nullopt, false};
      }
    }
    if (fds[1].revents & POLLOUT) a->write_pending();
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_daemon(socket, decoder))
      return reader_end(decoder, a->shared);
    // The session is being carried to a new daemon, which keeps what this
    // connection brought until it ends: the keys read so far go out (what
    // the socket does not take goes to the new image), then this side
    // closes and the old daemon's end is awaited. Keys typed meanwhile
    // wait in the terminal.
    if (a->shared.handed_off && !side_closed) {
      a->flush(std::chrono::seconds(1));
      a->unsent_input = a->take_unsent_data();
      ::shutdown(socket, SHUT_WR);
      side_closed = true;
    }
    // Keys are read only while this side is open: once closed they wait
    // in the terminal for the new image.
    if (fds[2].fd >= 0 && fds[2].revents != 0 && !side_closed) {
      const ssize_t n = ::read(a->input, keys.data(), keys.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return LoopEnd{};
      const std::string_view bytes(keys.data(), static_cast<std::size_t>(n));
      const auto now = std::chrono::steady_clock::now();
      const bool after_quiet = now - std::exchange(keys_read, now) >= kTypedAheadQuiet;
      if (const auto at = a->keys.scan(bytes)) {
        if (*at > 0) send_input(a, bytes.substr(0, *at));
        leave(a);
        LoopEnd end{LoopEnd::Detached, 0, std::nullopt, false};
        end.key_alone = after_quiet && bytes.size() == 1;
        return end;
      }
      send_input(a, bytes);
    }
  }
}

// The daemon lets go of a live session's attachment only when the client
// fell too far behind its output.
asio::awaitable<bool> session_alive(const std::string& id) {
  auto probing = probe_daemon(false, std::nullopt, std::vector<std::string>{id});
  auto sessions = co_await std::move(probing);
  if (!sessions || !*sessions) co_return false;
  co_return std::any_of((*sessions)->begin(), (*sessions)->end(), [&](const auto& s) { return s.id == id; });
}

// `attach_flags` follow the id in the reattach hint (" --observe").
std::string end_message(const LoopEnd& end, std::string_view session_id, std::string_view attach_flags = {}) {
  switch (end.kind) {
    case LoopEnd::Quiet:
      return {};
    case LoopEnd::Detached:
      return fmt::format("[detached — session {} still running]\r\n", session_id);
    case LoopEnd::ReaderEnded:
      if (end.status) return fmt::format("[session exited: status {}]\r\n", *end.status);
      if (end.handed_off && end.lost)
        return fmt::format(
            "[disconnected: plaxond was to be replaced by a new build, but no daemon holds session {} now — it is "
            "lost]\r\n",
            session_id);
      if (end.handed_off)
        return fmt::format(
            "[disconnected: plaxond was replaced by a new build — session {0} is still running; reattach with: "
            "plaxon tab attach {0}{1}]\r\n",
            session_id, attach_flags);
      if (end.fell_behind)
        return fmt::format("[disconnected: this terminal fell behind the output — session {} still running]\r\n",
                           session_id);
      return "[disconnected]\r\n";
  }
  return {};
}

// True when the reader ended (not a signal).
asio::awaitable<bool> observe_loop(std::shared_ptr<Attachment> a) {
  for (;;) {
    auto [ec, event] = co_await a->events.async_receive(kTuple);
    if (ec || std::holds_alternative<loop_event::Signalled>(event)) co_return false;
    if (std::holds_alternative<loop_event::ReaderEnded>(event)) co_return true;
  }
}

// Discards what the terminal holds of the keyboard's input, and what keeps
// arriving right after it (a terminal hands a long paste over in pieces as
// its input queue drains), until it has been quiet for a moment. Unless
// keys were just read, an empty queue that stays empty a little while
// means nothing is on its way: the session's end is then not held up for
// the whole quiet. A detach key read alone after a quiet keyboard, with
// the queue empty behind it, was typed: nothing is waited for.
void discard_typed_ahead(int fd, bool keys_just_read, bool key_alone = false) {
  constexpr int kQuietMillis = std::chrono::milliseconds(kTypedAheadQuiet).count();
  constexpr int kGraceMillis = 20;
  int held = 0;
  const bool queued = ::ioctl(fd, FIONREAD, &held) == 0 && held > 0;
  if (key_alone && !queued) {
    ::tcflush(fd, TCIFLUSH);
    return;
  }
  bool arriving = keys_just_read || queued;
  ::tcflush(fd, TCIFLUSH);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::array<char, 16384> sink;
  while (std::chrono::steady_clock::now() < until) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, arriving ? kQuietMillis : kGraceMillis) <= 0 || (in.revents & POLLIN) == 0) break;
    arriving = true;
    const ssize_t n = ::read(fd, sink.data(), sink.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::tcflush(fd, TCIFLUSH);
}

// A terminal the daemon may read and write for this client: standard input
// and standard output are the same terminal.
bool terminal_to_hand() {
  struct stat in {
  }, out{};
  return ::isatty(0) && ::isatty(1) && ::fstat(0, &in) == 0 && ::fstat(1, &out) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == out.st_rdev;
}

// Sends the "tty" request with the keyboard's descriptor; the daemon then
// reads the keys and writes the output itself. Refused (an error reply),
// the keys are read here again.
void hand_terminal(const std::shared_ptr<Attachment>& a) {
  ctl::Tty request;
  request.seq = a->shared.tty_seq;
  a->shared.tty_handed = a->send_control(protocol::Control(request), a->input).has_value();
}

// Reads keystrokes (and, handed to the daemon, writes the output) through
// a descriptor of its own on the terminal, so that its non-blocking mode
// never reaches the user's shell.
Result<int> open_input() {
  if (const char* name = ::ttyname(0)) {
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
  }
  return fail("cannot open the terminal for reading: {}", std::strerror(errno));
}

// How long a session carried to a new daemon image is asked for again,
// and each try at most (a daemon that accepts and never answers is left).
constexpr std::chrono::seconds kReattachLimit{15};
constexpr std::chrono::seconds kReattachTry{5};

// One try at attaching to the same session again: a connection to the
// daemon that listens now (none is started) and the attach request. An
// error that a retry cannot change (the session is gone) is final.
struct AttachTry {
  std::optional<DaemonConnection> connection;
  std::optional<ctl::Attached> attached;
  /// The daemon serves on as before: its handoff did not happen.
  std::optional<std::string> handoff_failed;
  bool tty = false;
  bool final = false;
};

asio::awaitable<AttachTry> try_attach_again(Attachment::Again again, std::string id) {
  AttachTry out;
  auto connection = co_await connect_daemon(again.options);
  if (!connection) co_return out;
  const TermSize size = again.observe ? TermSize{} : terminal_size();
  ctl::Attach request;
  request.target = std::move(id);
  request.rows = size.rows;
  request.cols = size.cols;
  request.mode = again.observe ? protocol::AttachMode::observe : protocol::AttachMode::interact;
  request.seq = 1;
  request.tty = again.offer_tty && has_cap(connection->caps, "local_tty");
  request.carry = !again.observe;
  if (!co_await protocol::write_control_frame(connection->stream, protocol::Control(request))) co_return out;
  for (;;) {
    auto frame = co_await protocol::read_frame(connection->stream);
    if (!frame || !*frame) co_return out;
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    if (const auto* attached = control->get_if<ctl::Attached>()) {
      out.attached = *attached;
      out.handoff_failed = connection->handoff_failed;
      out.tty = request.tty;
      out.connection = std::move(*connection);
      co_return out;
    }
    if (const auto* error = control->get_if<ctl::Error>()) out.final = !error->retryable;
    co_return out;
  }
}

// The session was carried to a new daemon image: the same attachment on
// the image that answers now, tried until kReattachLimit passes. The
// attachment then goes on over the new connection; none when it cannot.
struct Reattached {
  ctl::Attached attached;
  std::optional<std::string> handoff_failed;
};

asio::awaitable<std::optional<Reattached>> attach_again(std::shared_ptr<Attachment> a) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  const auto until = std::chrono::steady_clock::now() + kReattachLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto tried = co_await within(kReattachTry, try_attach_again(a->again, a->session_id));
    if (tried && tried->attached) {
      boost::system::error_code ignored;
      a->stream.close(ignored);
      a->stream = std::move(tried->connection->stream);
      a->pending.clear();
      a->frames.clear();
      a->head_started = false;
      a->send_failed.reset();
      auto& shared = a->shared;
      shared.client_id = tried->connection->client_id;
      shared.handed_off = false;
      shared.tty_handed = false;
      shared.tty_end = AttachShared::tty_open;
      shared.claim_pending = false;
      shared.is_writer = tried->attached->writer;
      shared.tty_seq = tried->tty ? 2 : 0;
      co_return Reattached{*tried->attached, tried->handoff_failed};
    }
    if (tried && tried->final) break;
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(kTuple);
  }
  co_return std::nullopt;
}

std::string reattached_line(const Reattached& again) {
  if (again.handoff_failed)
    return fmt::format("[plaxond was not replaced — the upgrade did not happen ({}); still attached to {} ({})]\r\n",
                       *again.handoff_failed, shown_text(again.attached.name), shown_text(again.attached.id));
  return fmt::format("[plaxond was replaced by a new build — reattached to {} ({})]\r\n",
                     shown_text(again.attached.name), shown_text(again.attached.id));
}

// The window title while attached again.
std::string reattached_title(const Reattached& again) {
  if (again.handoff_failed)
    return fmt::format("\x1b]2;{} — still attached; the upgrade did not happen — detach with Ctrl-\\\x07",
                       shown_text(again.attached.name));
  return fmt::format("\x1b]2;{} — reattached after plaxond was replaced — detach with Ctrl-\\\x07",
                     shown_text(again.attached.name));
}

// The loop ended because the session was carried to a new daemon image.
bool carried_away(const LoopEnd& end, const AttachShared& shared) {
  return end.kind == LoopEnd::ReaderEnded && !end.status && shared.handed_off;
}

asio::awaitable<Status> run_interactive(std::shared_ptr<Attachment> a, bool writer) {
  a->shared.is_writer = writer;
  if (::tcgetattr(0, &a->saved) != 0) co_return Status(fail("stdin is not a tty (tcgetattr failed)"));
  auto input = open_input();
  if (!input) co_return Status(std::unexpected(std::move(input.error())));
  a->input = *input;
  SignalPipe signals;
  if (auto st = signals.open(); !st) co_return st;
  termios raw = a->saved;
  ::cfmakeraw(&raw);
  a->must_restore = true;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    a->must_restore = false;
    co_return Status(fail("tcsetattr failed"));
  }
  if (a->shared.tty_seq != 0) hand_terminal(a);
  LoopEnd end = interactive_loop(a, signals);
  // Carried to a new daemon image: attached again there, the keys typed
  // meanwhile (still in the terminal) go to the session.
  while (carried_away(end, a->shared)) {
    auto again = co_await attach_again(a);
    if (!again) break;
    say_raw(reattached_line(*again));
    if (::isatty(2) == 1) say_raw(reattached_title(*again));
    if (!a->unsent_input.empty()) send_input(a, std::exchange(a->unsent_input, {}));
    if (a->shared.tty_seq != 0) hand_terminal(a);
    end = interactive_loop(a, signals);
  }
  // The rest of a paste the detach key was in, or that was still coming in
  // when the session or the daemon went away, must not run in the shell.
  if (end.kind == LoopEnd::Detached && end.signal == 0)
    discard_typed_ahead(a->input, true, end.key_alone);  // the detach key: a paste may go on behind it
  else if (end.kind == LoopEnd::ReaderEnded)
    discard_typed_ahead(a->input, false);
  a->stop();
  end.handed_off = end.kind == LoopEnd::ReaderEnded && !end.status && a->shared.handed_off;
  if (end.kind == LoopEnd::ReaderEnded && !end.status && !end.handed_off)
    end.fell_behind = co_await session_alive(a->session_id);
  if (end.handed_off) end.lost = !co_await session_alive(a->session_id);
  a->reset_output();
  a->restore_terminal();
  signals.restore();
  // A terminating signal caught after the loop still ends the client.
  while (const int sig = signals.take())
    if (sig != SIGWINCH && end.signal == 0) end.signal = sig;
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
  asio::co_spawn(a->events.get_executor(), pump_signals(a), asio::detached);
  for (;;) {
    asio::co_spawn(a->events.get_executor(), run_reader(a), asio::detached);
    auto loop = asio::co_spawn(a->events.get_executor(), observe_loop(a), asio::use_awaitable);
    const bool reader_ended = co_await std::move(loop);
    if (!reader_ended || !a->shared.handed_off) break;
    // Carried to a new daemon image: watched again there.
    auto again = asio::co_spawn(a->events.get_executor(), attach_again(a), asio::use_awaitable);
    auto attached = co_await std::move(again);
    if (!attached) break;
    say_raw(reattached_line(*attached));
  }
  a->stop();
  a->reset_output();
  a->restore_terminal();
  if (a->shared.handed_off) {
    LoopEnd end{LoopEnd::ReaderEnded, 0, std::nullopt, false, true};
    end.lost = !co_await session_alive(a->session_id);
    say_raw(end_message(end, a->session_id, " --observe"));
  }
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
  // The daemon may take the terminal itself: a keystroke and its echo then
  // skip this process.
  const bool offer_tty = !args.observe && !args.grid_diff && terminal_to_hand();
  if (offer_tty) options.extra_caps.emplace_back("local_tty");
  // Asked again on the image a handoff brings, without a lookup; an
  // observer then starts from a repaint of the screen, not from the
  // output it already showed.
  Attachment::Again again{options, args.observe, offer_tty};
  again.options.start_daemon = false;
  if (args.observe && !args.grid_diff) again.options.extra_caps.emplace_back("snapshot");
  options.after_hello = ctl::List{1, false, false, tab_target_prefixes(args.target, scheme)};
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
  request.tty = offer_tty && has_cap(connection->caps, "local_tty");
  request.carry = !args.observe;  // told of a handoff, it closes its side at once
  // What the daemon makes of this request, by its own rule.
  const auto flags = protocol::attach_flags(
      request, [&caps = connection->caps](std::string_view cap) { return has_cap(caps, cap); }, true);
  const protocol::Control message = request;
  if (auto st = co_await protocol::write_control_frame(connection->stream, message); !st) co_return st;
  auto attached = co_await read_attached(connection->stream);
  if (!attached) co_return Status(std::unexpected(std::move(attached.error())));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto a = std::make_shared<Attachment>(std::move(connection->stream), strand);
  a->shared.client_id = connection->client_id;
  a->shared.grid_mode = flags.grid_diff;
  a->session_id = attached->id;
  a->again = std::move(again);
  if (flags.tty) a->shared.tty_seq = 3;
  if (!flags.interact) {
    auto observing = run_observer(a, *attached);
    co_return co_await std::move(observing);
  }
  say_raw(fmt::format("[attached to {} ({}) — detach with Ctrl-\\ ]\r\n", shown_text(attached->name),
                      shown_text(attached->id)));
  // The first repaint wipes that line; the window title keeps the way out in
  // sight. The terminal's own title is pushed first and popped at the end.
  const bool titled = ::isatty(2) == 1;
  if (titled) say_raw(fmt::format("\x1b[22;2t\x1b]2;{} — detach with Ctrl-\\\x07", shown_text(attached->name)));
  auto interacting = run_interactive(a, attached->writer);
  auto status = co_await std::move(interacting);
  if (titled) say_raw("\x1b[23;2t");
  co_return status;
}

}  // namespace plaxon::client

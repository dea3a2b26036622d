#include "client/attach_loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "client/attach_terminal.hpp"
#include "client/screen.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::client {
namespace ctl = protocol::control;
namespace {

Status send_viewport(const std::shared_ptr<Attachment>& a) {
  const auto size = terminal_size();
  const auto payload = protocol::encode_viewport(protocol::Viewport{size.rows, size.cols, true});
  return a->send_frame(protocol::FrameKind::Viewport, payload);
}

// Leaves the session: input the daemon has not taken yet is not sent (it
// holds back a paste the program is slow to read); an open paste is closed
// so the program does not stay in paste mode, then the detach request.
// When the daemon takes none of it in time, closing the connection tells
// it instead, and it closes the paste itself. A socket already full reads
// as a daemon that reads no more until the program has taken most of the
// paste: it is given a moment only. True when the request went out.
bool leave_session(const std::shared_ptr<Attachment>& a) {
  const bool backed_up = a->must_write() || !a->held.empty();
  a->held.clear();
  a->drop_unsent();
  if (a->keys.in_paste()) send_input(a, kPasteEnd);
  const protocol::Control detach = ctl::Detach{};
  a->send_control(detach);
  a->flush(backed_up ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000));
  return !a->must_write();
}

// The end of what the daemon sent: the session's exit, or the frame refused.
LoopEnd ended_reading(const AttachDecoder& decoder) {
  LoopEnd end{LoopEnd::ReaderEnded, 0, decoder.status(), false};
  if (const auto& refused = decoder.refused()) end.refused = refused->to_string();
  return end;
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
      return ended_reading(decoder);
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

// Input framed for the daemon that the socket has not taken yet; the rest
// of what the terminal brings is held unframed, up to HeldKeys::kMost (the
// terminal is read on through a paste that large, so the detach key
// behind it is seen at once).
constexpr std::size_t kHeldInput = 1024 * 1024;

}  // namespace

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

namespace {

// Frames the keys held, as far as the daemon takes them now.
void pass_held_keys(const std::shared_ptr<Attachment>& a) {
  while (!a->held.empty() && a->waiting() < kHeldInput) {
    const auto piece = a->held.front(protocol::kMaxDataFrame);
    const std::size_t n = piece.size();
    if (!send_input(a, piece)) return;
    a->held.taken(n);
  }
}

}  // namespace

void hand_terminal(const std::shared_ptr<Attachment>& a) {
  ctl::Tty request;
  request.seq = a->shared.tty_seq;
  request.titles = true;
  a->shared.tty_handed = a->send_control(protocol::Control(request), a->input).has_value();
}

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
  bool keys_back = false;    // the daemon gave the keys back
  pass_held_keys(a);         // what the image before a handoff did not take
  for (;;) {
    // The daemon that reads the terminal itself gives the keys back when
    // the program is slow to take a paste: they are read here from then
    // on, where the paste it opened goes on.
    if (!keys_back && a->shared.tty_keys != AttachShared::keys_daemon) {
      keys_back = true;
      if (a->shared.tty_keys == AttachShared::keys_back_paste) a->keys.follow(kPasteStart);
    }
    // While the daemon reads the terminal, the keys are not read here.
    // While it holds back a paste (the program is slow to read it), they
    // are read on and held here, up to HeldKeys::kMost.
    const bool read_keys = !side_closed && (!a->shared.tty_handed || keys_back) && a->held.room() != 0;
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
        if (leave_session(a) && a->shared.tty_handed) await_release(a, decoder);
        LoopEnd end{LoopEnd::Detached, sig, std::nullopt, false};
        end.keys_flowing = std::chrono::steady_clock::now() - keys_read < kTypedAheadQuiet;
        return end;
      }
    }
    if (fds[1].revents & POLLOUT) {
      a->write_pending();
      if (!side_closed) pass_held_keys(a);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_daemon(socket, decoder))
      return reader_end(decoder, a->shared);
    // The session is being carried to a new daemon, which keeps what this
    // connection brought until it ends: the keys read so far go out (what
    // the socket does not take goes to the new image), then this side
    // closes and the old daemon's end is awaited. Keys typed meanwhile
    // wait in the terminal.
    if (a->shared.handed_off && !side_closed) {
      a->flush(std::chrono::seconds(1));
      a->held.put_front(a->take_unsent_data());
      ::shutdown(socket, SHUT_WR);
      side_closed = true;
    }
    // Keys are read only while this side is open: once closed they wait
    // in the terminal for the new image.
    if (fds[2].fd >= 0 && fds[2].revents != 0 && !side_closed) {
      const ssize_t n = ::read(a->input, keys.data(), std::min(keys.size(), a->held.room()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return LoopEnd{};
      const std::string_view bytes(keys.data(), static_cast<std::size_t>(n));
      const auto now = std::chrono::steady_clock::now();
      const bool after_quiet = now - std::exchange(keys_read, now) >= kTypedAheadQuiet;
      if (const auto at = a->keys.scan(bytes)) {
        a->held.add(bytes.substr(0, *at));
        pass_held_keys(a);
        if (leave_session(a) && a->shared.tty_handed) await_release(a, decoder);
        LoopEnd end{LoopEnd::Detached, 0, std::nullopt, false};
        end.key_alone = after_quiet && bytes.size() == 1;
        return end;
      }
      a->held.add(bytes);
      pass_held_keys(a);
    }
  }
}

LoopEnd observe_loop(const std::shared_ptr<Attachment>& a, const SignalPipe& signals) {
  AttachDecoder decoder(a->shared, [] {});
  const int socket = a->stream.native_handle();
  bool side_closed = false;
  for (;;) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {socket, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return LoopEnd{};
    }
    if (fds[0].revents != 0)
      while (const int sig = signals.take())
        if (sig != SIGWINCH) return LoopEnd{LoopEnd::Detached, sig, std::nullopt, false};
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_daemon(socket, decoder)) return ended_reading(decoder);
    // Carried to a new daemon: the old one ends the connection once this
    // side is closed.
    if (a->shared.handed_off && !side_closed) {
      ::shutdown(socket, SHUT_WR);
      side_closed = true;
    }
  }
}

}  // namespace plaxon::client

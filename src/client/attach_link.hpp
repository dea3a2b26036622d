// One attachment's link to the daemon and the state the attach loops share
// with the decoder: the frames to the daemon, each written at once when
// nothing waits before it and queued in order when the socket is full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/terminal_keys.hpp"
#include "client/attach_reader.hpp"
#include "client/hello.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"

namespace plaxon::client {

/// Keys read from the terminal that are not framed for the daemon yet, in
/// order: the terminal is read on while the daemon holds back a paste the
/// program is slow to take, so the detach key behind it is seen. Kept in
/// blocks of kBlock bytes, so that what it takes in memory follows what it
/// holds: never more than that and one block.
class HeldKeys {
 public:
  /// The most read from the terminal into it; past it the terminal holds
  /// the rest.
  static constexpr std::size_t kMost = 256 * 1024 * 1024;
  static constexpr std::size_t kBlock = 64 * 1024;

  void add(std::string_view bytes);
  /// Before everything held (what an old connection did not take).
  void put_front(std::string_view bytes);
  /// The first `most` bytes held, or fewer (at most a block).
  std::string_view front(std::size_t most) const;
  /// Forgets the first `n` bytes.
  void taken(std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// How much more the terminal may be read for now.
  std::size_t room() const { return size_ < kMost ? kMost - size_ : 0; }
  void clear();

 private:
  std::deque<std::string> blocks_;  ///< each reserved to kBlock, or smaller
  std::size_t from_ = 0;            ///< taken of the first block
  std::size_t size_ = 0;
};

struct Attachment {
  explicit Attachment(DaemonStream s) : stream(std::move(s)) {}
  DaemonStream stream;
  AttachShared shared;
  int input = -1;  ///< the keyboard, non-blocking
  std::string session_id;
  /// How the same attachment is asked for again once the session was
  /// carried to a new daemon image.
  struct Again {
    ConnectOptions options;
    bool observe = false;
    bool offer_tty = false;
    /// The daemon's process: once it is gone, no image of it answers again.
    std::optional<int> daemon_pid;
  } again;
  /// Typed input not framed yet; after a handoff it leads with what the
  /// old image did not take, sent first once attached again.
  HeldKeys held;
  DetachScanner keys;

  /// With `fd`, the descriptor rides with the frame's first byte (SCM_RIGHTS);
  /// it is sent only when nothing waits before the frame.
  Status send_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload, int fd = -1);
  Status send_control(const protocol::Control& message, int fd = -1);
  /// Forgets the frames the socket has not begun to take (the rest of a
  /// frame it took part of is kept, so the stream stays whole).
  void drop_unsent();
  /// Takes out the data frames the socket has not begun to take, as their
  /// payloads joined; the other frames are dropped as drop_unsent() does.
  std::string take_unsent_data();
  /// Writes what `pending` holds as far as the socket takes it now.
  void write_pending();
  /// True while frames wait for the socket to take them.
  bool must_write() const { return !pending.empty() && !send_failed; }
  std::size_t waiting() const { return pending.size(); }
  /// Until everything queued is written, the socket failed or closed, or
  /// `limit` passed (a daemon that takes nothing is left).
  void flush(std::chrono::milliseconds limit);
  /// Goes on over `next` (the same session on a new daemon image): nothing
  /// queued for the old connection is kept.
  void replace_stream(DaemonStream next);
  /// Closes the keyboard and the connection.
  void stop();

 private:
  Status fail_send(int err);
  void taken_from_frames(std::size_t n);

  // `frames` holds the unwritten size of each frame in `pending`;
  // `head_started` says the first was partly written.
  std::string pending;
  std::deque<std::size_t> frames;
  bool head_started = false;
  std::optional<Error> send_failed;
};

}  // namespace plaxon::client

// The short way out for stream bytes. A session writes a chunk straight to
// its attached connection's socket, on its own thread, when nothing sent
// before it is still on the way: the attachment's output channel is empty
// and the connection's outbound queue holds nothing queued or being
// written. Everything else (and a chunk the socket does not take at once)
// goes the long way, through the forwarder and the writer, in order. While
// the client has handed its terminal over, the chunk goes to the terminal,
// or back to the client in data frames while the output is heavy (relaying:
// the client's blocking writes then take the flood off the daemon). When
// the client is an in-process WebSocket relay, the chunk goes straight onto
// the relay's client stream instead, when the relay can take it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "daemon/outbound.hpp"
#include "remote_relay/direct.hpp"
#include "session/handle.hpp"

namespace plaxon::daemon {

class TtyLink;

/// The "tty_drain" notice with `mark`.
protocol::Control drain_notice(std::uint64_t mark);

/// One non-blocking gathered send of a frame (or what is left of one) that
/// never raises SIGPIPE: the bytes taken, 0 when the socket would block, -1
/// on an error (errno).
long send_now(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

class SocketExpress final : public session::DirectOutput {
 public:
  explicit SocketExpress(int fd, std::shared_ptr<remote_relay::DirectStream> relay = nullptr)
      : fd_(fd), relay_stream_(std::move(relay)) {}

  bool try_write(const session::Chunk& bytes, const async::Sender<session::SessionOutput>& channel) override;

  /// An item is on its way to the socket the long way (queued, being
  /// forwarded or written): no chunk may overtake it.
  void hold();
  /// That item was written or dropped.
  void done();
  /// Takes the next item of an attachment's output channel, held.
  std::optional<session::SessionOutput> take(async::Receiver<session::SessionOutput>& channel);

  /// The queue that takes the rest of a frame the socket (or `tty`, when
  /// given) took only in part; the express is open from here until close().
  void open(async::Sender<OutboundItem> queue, std::shared_ptr<TtyLink> tty = nullptr);
  /// No more direct writes (the attachment or the writer ended).
  void close();

  /// Output of `size` bytes for the handed terminal, taken in order: true
  /// when it goes to the client in a data frame instead (counted as
  /// relayed). Program output (`may_start`) from kRelayFrom bytes starts
  /// relaying.
  bool relay(std::size_t size, bool may_start);
  /// After relayed output: the mark to send in a "tty_drain" notice when
  /// none is out. While relaying one always is: the client's answer ends
  /// relaying if nothing was relayed since its notice, else asks again.
  std::optional<std::uint64_t> ask_drain();
  /// The client's "tty_drained" answer.
  void drained(std::uint64_t mark);
  bool relaying();

  /// Heavy output: a pty read of this much means a program is flooding.
  static constexpr std::size_t kRelayFrom = 1024;

 private:
  bool write_tty(const session::Chunk& bytes);
  bool relay_locked(std::size_t size, bool may_start);
  /// Queues an item ahead of every later chunk (the queue is the long way).
  void queue_held_locked(OutboundItem item);
  std::optional<std::uint64_t> ask_drain_locked();

  std::mutex mutex_;
  const int fd_;
  const std::shared_ptr<remote_relay::DirectStream> relay_stream_;
  bool relay_drained_ = false;  ///< the relay has read all written to the socket
  std::shared_ptr<TtyLink> tty_;
  std::uint64_t held_ = 0;
  std::optional<async::Sender<OutboundItem>> queue_;
  bool relay_ = false;
  std::uint64_t relayed_ = 0;           ///< chunks relayed so far
  std::optional<std::uint64_t> asked_;  ///< the mark of the drain asked for
};

}  // namespace plaxon::daemon

// The short way out for stream bytes. A session writes a chunk straight to
// its attached connection's socket, on its own thread, when nothing sent
// before it is still on the way: the attachment's output channel is empty
// and the connection's outbound queue holds nothing queued or being
// written. Everything else (and a chunk the socket does not take at once)
// goes the long way, through the forwarder and the writer, in order. While
// the client has handed its terminal over, the chunk goes to the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "daemon/outbound.hpp"
#include "session/handle.hpp"

namespace plaxon::daemon {

class TtyLink;

/// One non-blocking gathered send of a frame (or what is left of one) that
/// never raises SIGPIPE: the bytes taken, 0 when the socket would block, -1
/// on an error (errno).
long send_now(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

class SocketExpress final : public session::DirectOutput {
 public:
  explicit SocketExpress(int fd) : fd_(fd) {}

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

 private:
  bool write_tty(const session::Chunk& bytes);

  std::mutex mutex_;
  const int fd_;
  std::shared_ptr<TtyLink> tty_;
  std::uint64_t held_ = 0;
  std::optional<async::Sender<OutboundItem>> queue_;
};

}  // namespace plaxon::daemon

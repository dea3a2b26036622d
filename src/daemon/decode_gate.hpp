// The daemon-wide cap on memory held by large requests while they are read
// and decoded. A connection reading a frame above kUngatedFrame takes the
// frame's announced length and what its decoded values may take from the
// gate once its payload begins to arrive (a peer that announces a frame and
// sends nothing holds nothing), and gives them back once the frame is
// decoded or given up; when the gate
// is full it waits its turn (first come, first served), so concurrent large
// requests queue instead of multiplying. Small frames never wait. Large
// frames are decoded on a thread of their own, so that the connections
// sharing the reader's thread are not held up meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/doorbell.hpp"
#include "base/error.hpp"
#include "daemon/writer.hpp"
#include "proc/fd.hpp"
#include "protocol/frame.hpp"
#include "remote_relay/direct_input.hpp"

namespace plaxon::daemon {

class DecodeGate : public std::enable_shared_from_this<DecodeGate> {
 public:
  /// Frames up to this size pass without the gate.
  static constexpr std::size_t kUngatedFrame = 64 * 1024;
  static constexpr std::size_t kDefaultCapacity = 64 * 1024 * 1024;

  /// What the JSON values of a frame of `length` bytes may take while it is
  /// decoded: twice its length, and at least kMinValueBytes.
  static constexpr std::size_t kMinValueBytes = 8 * 1024 * 1024;
  static constexpr std::size_t value_bytes(std::size_t length) {
    return length * 2 > kMinValueBytes ? length * 2 : kMinValueBytes;
  }

  /// A frame that holds the gate and gets no bytes for this long while
  /// others wait for the gate is given up (its connection gets an error).
  static constexpr std::chrono::milliseconds kStalledFrame{10'000};

  explicit DecodeGate(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  /// Held bytes; given back when destroyed.
  class Permit {
   public:
    Permit(std::shared_ptr<DecodeGate> gate, std::size_t bytes) : gate_(std::move(gate)), bytes_(bytes) {}
    Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)), bytes_(other.bytes_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_) gate_->release(bytes_);
    }

   private:
    std::shared_ptr<DecodeGate> gate_;
    std::size_t bytes_;
  };

  /// Takes `bytes` (at most the capacity) once they fit behind every earlier
  /// waiter.
  boost::asio::awaitable<Permit> acquire(std::size_t bytes);
  std::size_t in_use() const;
  /// Whether a frame waits for the gate.
  bool waiting() const;

 private:
  struct Waiter {
    std::size_t bytes;
    bool granted = false;
  };
  void release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

/// What one read from a connection brought past the frame being read, kept
/// for the next frames: small frames then cost one read for all of them, and
/// a short read leaves the socket drained (no extra read before waiting).
struct ReadStash {
  static constexpr std::size_t kSize = 4096;
  /// Descriptors kept from what came with the bytes; more are closed.
  static constexpr std::size_t kMaxFds = 2;
  std::unique_ptr<std::uint8_t[]> bytes;  ///< taken at the first read
  std::size_t begin = 0, end = 0;
  /// Descriptors that came with the bytes read (a Unix socket's
  /// SCM_RIGHTS), oldest first, for the request that said one rides with it.
  std::vector<proc::UniqueFd> fds;
  /// The client bytes of an in-process relay, which come through here
  /// rather than only through the socket; reads wait on `input_bell`.
  std::shared_ptr<remote_relay::DirectInput> input;
  std::shared_ptr<async::Doorbell> input_bell;

  /// The oldest descriptor kept; none when none came.
  proc::UniqueFd take_fd();
  /// Reads take the relay's bytes from `from` from now on.
  void take_input(std::shared_ptr<remote_relay::DirectInput> from, const boost::asio::any_io_executor& executor);
  /// The connection ends: the relay's bytes go nowhere, a waiting read ends.
  void end_input();
};

/// Reads and decodes one frame as protocol::read_frame does, holding the
/// frame's length and its value bytes on `gate` (when given) from its header
/// until it is decoded. JSON values are decoded within value_bytes(); a
/// request past that reads as UnknownOp with its reason.
/// With a stash, reads up to its size at once and keeps what follows the
/// frame there (every read of the connection must then use it); payloads
/// larger than the stash are read straight into the frame.
boost::asio::awaitable<Result<std::optional<protocol::Frame>>> read_gated_frame(Socket& socket,
                                                                                const std::shared_ptr<DecodeGate>& gate,
                                                                                ReadStash* stash = nullptr);

}  // namespace plaxon::daemon

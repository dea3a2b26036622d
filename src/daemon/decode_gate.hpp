// The daemon-wide cap on memory held by large requests while they are read
// and decoded. Frames up to kUngatedFrame never wait. A larger frame holds
// of the gate only what has arrived of its payload and one step ahead
// (kStep), from its first payload byte on (a peer that announces a frame and
// sends nothing holds nothing). While others wait for room, no frame grows
// past its fair share (the capacity over the frames being read), and a frame
// that holds room and brings less than kMinProgress bytes in a give-up
// period is given up with an error to its sender; waiting for the gate
// itself never counts against a frame. When every frame being read waits
// for room and none fits, one of them at a time finishes past the capacity
// (at most one frame's length more). Decoding a completed frame takes its
// value bytes from a second account, first come first served: decoding
// depends on no peer, so it always ends. Large frames are decoded on a
// thread of their own, so that the connections sharing the reader's thread
// are not held up meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/doorbell.hpp"
#include "base/error.hpp"
#include "daemon/writer.hpp"
#include "proc/fd.hpp"
#include "protocol/frame.hpp"
#include "remote_relay/direct_input.hpp"

namespace plaxon::daemon {

/// Bytes taken in arrival order: a request waits until it fits behind every
/// earlier one.
class ByteQueue : public std::enable_shared_from_this<ByteQueue> {
 public:
  explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}

  /// Held bytes; given back when destroyed.
  class Permit {
   public:
    Permit(std::shared_ptr<ByteQueue> queue, std::size_t bytes) : queue_(std::move(queue)), bytes_(bytes) {}
    Permit(Permit&& other) noexcept : queue_(std::move(other.queue_)), bytes_(other.bytes_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (queue_) queue_->release(bytes_);
    }

   private:
    std::shared_ptr<ByteQueue> queue_;
    std::size_t bytes_;
  };

  /// Takes `bytes` (at most the capacity) once they fit behind every earlier
  /// waiter.
  boost::asio::awaitable<Permit> acquire(std::size_t bytes);
  std::size_t in_use() const;

 private:
  struct Waiter {
    std::size_t bytes;
    std::shared_ptr<async::Doorbell> bell;
    bool granted = false;
  };
  void release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class DecodeGate : public std::enable_shared_from_this<DecodeGate> {
 public:
  /// Frames up to this size pass without the gate.
  static constexpr std::size_t kUngatedFrame = 64 * 1024;
  /// Payload bytes the frames being read may hold together.
  static constexpr std::size_t kDefaultCapacity = 48 * 1024 * 1024;
  /// Value bytes the frames being decoded may take together: one frame of
  /// the largest size, or four of 1 MiB.
  static constexpr std::size_t kDefaultDecodeCapacity = 32 * 1024 * 1024;
  /// How far ahead of what has arrived a frame holds.
  static constexpr std::size_t kStep = 256 * 1024;
  /// While others wait, what a frame that holds room must bring in each
  /// give-up period.
  static constexpr std::size_t kMinProgress = 64 * 1024;
  static constexpr std::chrono::milliseconds kDefaultGiveUp{400};

  /// What the JSON values of a frame of `length` bytes may take while it is
  /// decoded: twice its length, and at least kMinValueBytes.
  static constexpr std::size_t kMinValueBytes = 8 * 1024 * 1024;
  static constexpr std::size_t value_bytes(std::size_t length) {
    return length * 2 > kMinValueBytes ? length * 2 : kMinValueBytes;
  }

  struct Settings {
    std::size_t capacity = kDefaultCapacity;
    std::size_t decode_capacity = kDefaultDecodeCapacity;
    /// The give-up period (the daemon's settings carry it).
    std::chrono::milliseconds give_up = kDefaultGiveUp;
  };

  DecodeGate() : DecodeGate(Settings{}) {}
  explicit DecodeGate(Settings settings)
      : settings_(settings), decode_(std::make_shared<ByteQueue>(settings.decode_capacity)) {}

  const Settings& settings() const { return settings_; }

  /// One frame's share of the gate: what it holds grows as its payload
  /// arrives; all of it is given back when the hold is destroyed.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    std::size_t bytes() const;

   private:
    friend class DecodeGate;
    explicit Hold(std::shared_ptr<DecodeGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<DecodeGate> gate_;
    std::size_t bytes_ = 0;  // under the gate's mutex
  };

  /// A frame starts to arrive: a hold of nothing, counted among the frames
  /// that share the gate.
  std::unique_ptr<Hold> hold();
  enum class Growth { at_once, waited };
  /// Grows `hold` to `bytes` once that fits: at once when nobody waits and
  /// it fits; otherwise in turn, and while others wait not past the fair
  /// share. When every frame being read waits and none fits, the first
  /// finishes past the capacity (one at a time), so reading never stops.
  boost::asio::awaitable<Growth> grow(Hold& hold, std::size_t bytes);
  /// The value bytes of a completed frame, in arrival order.
  boost::asio::awaitable<ByteQueue::Permit> decoding(std::size_t bytes) { return decode_->acquire(bytes); }

  /// Held bytes: of frames being read, and of frames being decoded.
  std::size_t in_use() const;
  std::size_t decode_in_use() const { return decode_->in_use(); }
  /// Whether a frame waits for room to be read.
  bool waiting() const;

 private:
  struct Waiter {
    Hold* hold;
    std::size_t bytes;
    std::shared_ptr<async::Doorbell> bell;
    bool granted = false;
  };
  void grant_locked();
  /// The capacity over the frames being read, in whole steps.
  std::size_t share_locked() const;
  void drop(Hold& hold);

  const Settings settings_;
  std::shared_ptr<ByteQueue> decode_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t frames_ = 0;  // holds alive
  Hold* rescue_ = nullptr;  // the one frame let past the capacity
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

/// Reads and decodes one frame as protocol::read_frame does. A frame above
/// kUngatedFrame holds what has arrived of it on `gate` (when given) and its
/// value bytes while it is decoded; one that arrives too slowly while others
/// wait fails with the reason. JSON values are decoded within
/// value_bytes(); a request past that reads as UnknownOp with its reason.
/// With a stash, reads up to its size at once and keeps what follows the
/// frame there (every read of the connection must then use it); payloads
/// larger than the stash are read straight into the frame.
boost::asio::awaitable<Result<std::optional<protocol::Frame>>> read_gated_frame(Socket& socket,
                                                                                const std::shared_ptr<DecodeGate>& gate,
                                                                                ReadStash* stash = nullptr);

}  // namespace plaxon::daemon

// The daemon-wide bounds on memory held by large requests: the room the
// frames being read hold together (ReadRoom), and the value bytes of the
// frames being decoded (ByteQueue, first come first served: decoding
// depends on no peer, so it always ends). Frames up to kUngatedFrame pass
// by both. How one frame is read within them is read_gated_frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "daemon/byte_queue.hpp"
#include "daemon/read_room.hpp"

namespace plaxon::daemon {

struct DecodeGate {
  /// Frames up to this size pass without the gate.
  static constexpr std::size_t kUngatedFrame = 64 * 1024;
  /// Payload bytes the frames being read may hold together.
  static constexpr std::size_t kDefaultCapacity = 48 * 1024 * 1024;
  /// Value bytes the frames being decoded may take together: one frame of
  /// the largest size, or four of 1 MiB.
  static constexpr std::size_t kDefaultDecodeCapacity = 32 * 1024 * 1024;
  /// How far ahead of what has arrived a frame holds.
  static constexpr std::size_t kStep = 256 * 1024;
  /// While others wait for room, what a frame that holds room must bring in
  /// each give-up period; one that brings less has stalled.
  static constexpr std::size_t kMinProgress = 1024;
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
  explicit DecodeGate(Settings s)
      : settings(s),
        reading(std::make_shared<ReadRoom>(s.capacity, kStep)),
        decoding(std::make_shared<ByteQueue>(s.decode_capacity)) {}

  /// Held bytes: of frames being read, and of frames being decoded.
  std::size_t in_use() const { return reading->in_use() + decoding->in_use(); }

  const Settings settings;
  const std::shared_ptr<ReadRoom> reading;
  const std::shared_ptr<ByteQueue> decoding;
};

}  // namespace plaxon::daemon

// The replay ring: the newest program output, at most 131,072 bytes in whole
// chunks, with the stream offset (bytes produced since the session started)
// and whether the ring still holds everything the session ever produced.
#pragma once

#include <cstdint>
#include "base/ring_queue.hpp"
#include "session/handle.hpp"

namespace plaxon::session {

class ReplayRing {
 public:
  static constexpr std::uint64_t kCapacity = 131072;

  /// Appends a chunk and drops the oldest chunks while the ring is over
  /// capacity.
  void append(Chunk chunk);

  /// A ring carried across a handoff, as one chunk, with its flag.
  void restore(Chunk chunk, bool reconstructs_screen) {
    append(std::move(chunk));
    reconstructs_screen_ = reconstructs_screen_ && reconstructs_screen;
  }

  const RingQueue<Chunk>& chunks() const { return chunks_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t stream_offset() const { return stream_offset_; }
  /// Offset of the first byte still held.
  std::uint64_t first_offset() const { return stream_offset_ - length_; }
  bool reconstructs_screen() const { return reconstructs_screen_; }

 private:
  RingQueue<Chunk> chunks_;
  std::uint64_t length_ = 0;
  std::uint64_t stream_offset_ = 0;
  bool reconstructs_screen_ = true;
};

}  // namespace plaxon::session

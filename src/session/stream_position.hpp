// The terminal stream's position: its epoch (drawn once per session), the
// count of "vt_resize" markers and the markers still within the replay
// ring, by stream offset. Resuming a client from a position is the core's
// (stream.cpp).
#pragma once

#include <cstdint>

#include "base/ring_queue.hpp"

namespace plaxon::session {

/// A fresh stream epoch: a random number below 2^53.
std::uint64_t draw_stream_epoch();

class StreamPosition {
 public:
  struct Marker {
    std::uint64_t offset = 0;
    std::uint16_t rows = 0, cols = 0;
    bool reflow = false;
  };

  StreamPosition() : epoch_(draw_stream_epoch()) {}

  std::uint64_t epoch() const { return epoch_; }
  /// Markers ever placed.
  std::uint64_t markers() const { return count_; }
  /// The markers kept, oldest first.
  const RingQueue<Marker>& kept() const { return kept_; }
  /// The number of the oldest marker kept.
  std::uint64_t first_kept_number() const { return count_ - kept_.size() + 1; }

  /// Places a marker; the oldest goes beyond a fixed count.
  void add(const Marker& marker);
  /// Drops markers before the ring's first offset.
  void trim(std::uint64_t first_offset);

 private:
  std::uint64_t epoch_;
  std::uint64_t count_ = 0;
  RingQueue<Marker> kept_;
};

}  // namespace plaxon::session

// Whether a frame being read keeps arriving: it has stalled once a whole
// period has passed in which it brought less than the least it must.
#pragma once

#include <chrono>
#include <cstddef>

namespace plaxon::daemon {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(std::chrono::milliseconds period, std::size_t least, Clock::time_point now)
      : period_(period), least_(least), since_(now) {}

  /// `n` bytes arrived: once the period's least has come, a new period.
  void brought(std::size_t n, Clock::time_point now) {
    if ((brought_ += n) >= least_) restart(now);
  }
  /// A new period, from `now` (the frame waited, or nobody else does).
  void restart(Clock::time_point now) {
    since_ = now;
    brought_ = 0;
  }
  Clock::time_point deadline() const { return since_ + period_; }
  bool stalled(Clock::time_point now) const { return now >= deadline(); }
  /// What the period has brought so far, and for how long it has run.
  std::size_t brought() const { return brought_; }
  std::chrono::milliseconds elapsed(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since_);
  }

 private:
  const std::chrono::milliseconds period_;
  const std::size_t least_;
  Clock::time_point since_;
  std::size_t brought_ = 0;
};

}  // namespace plaxon::daemon

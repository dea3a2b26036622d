// The monotonic clock of timers that run for minutes (keep-alive pings, idle
// removal): the steady clock plus an offset that only tests move, so a test
// skips ahead instead of waiting.
#pragma once

#include <chrono>

namespace plaxon::async {

struct SkippableClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SkippableClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  /// Moves the clock forward by `by` (tests). Asio timers on this clock
  /// notice a move only when they were armed after the first call, so a
  /// test calls skip({}) before it starts them.
  static void skip(duration by) noexcept;
};

/// Wait traits of Asio timers on SkippableClock: the steady clock's waits,
/// cut into slices of at most 10 ms once the clock has been moved, so a
/// timer sees the move.
struct SkippableWaitTraits {
  static SkippableClock::duration to_wait_duration(const SkippableClock::duration& d);
  static SkippableClock::duration to_wait_duration(const SkippableClock::time_point& t);
};

}  // namespace plaxon::async

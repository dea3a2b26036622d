/*
 * Adds a process-wide atomic offset to the steady clock's reading and, once skip() has been
 * called, shortens the waits given to timers.
 */
#include "async/clock.hpp"

#include <algorithm>
#include <atomic>

namespace plaxon::async {
namespace {

std::atomic<SkippableClock::rep> offset{0};
std::atomic<bool> skipped{false};
constexpr SkippableClock::duration kSlice = std::chrono::milliseconds(10);

}  // namespace

SkippableClock::time_point SkippableClock::now() noexcept {
  return time_point(std::chrono::steady_clock::now().time_since_epoch() + duration(offset.load()));
}

void SkippableClock::skip(duration by) noexcept {
  // Set before the offset, so a thread that reads the moved offset also finds waits sliced.
  skipped = true;
  offset += by.count();
}

SkippableClock::duration SkippableWaitTraits::to_wait_duration(const SkippableClock::duration& d) {
  // After a skip, 60 s left becomes a 10 ms wait, while 3 ms stays 3 ms.
  return skipped ? std::min(d, kSlice) : d;
}

SkippableClock::duration SkippableWaitTraits::to_wait_duration(const SkippableClock::time_point& t) {
  return to_wait_duration(t - SkippableClock::now());
}

}  // namespace plaxon::async

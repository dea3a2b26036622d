/*
 * Runs queued blocks and timers on the thread that calls runFor, one at a time, blocks first.
 * Other threads add work, timers or a stop request under the loop's lock and then notify, which
 * wakes a waiting runFor to look at everything again. A timer's valid flag is under the same lock,
 * so its own action can invalidate it too.
 */
#include "Venmoor/platform/RunLoop.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace VenmoorPlatform {

namespace {
// On Linux the main thread's id equals the process id.
bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }
}  // namespace

void Timer::invalidate() {
  if (!loop_) return;
  {
    std::lock_guard guard(loop_->lock_);
    valid_ = false;
  }
  loop_->wake_.notify_all();
}

bool Timer::isValid() const {
  if (!loop_) return false;
  std::lock_guard guard(loop_->lock_);
  return valid_;
}

RunLoop& RunLoop::main() {
  static RunLoop loop;
  return loop;
}

RunLoop& RunLoop::current() {
  if (onMainThread()) return main();
  thread_local RunLoop loop;
  return loop;
}

void RunLoop::perform(std::function<void()> work) {
  {
    std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
  }
  wake_.notify_all();
}

std::shared_ptr<Timer> RunLoop::addTimer(std::chrono::steady_clock::duration interval, bool repeats,
                                         std::function<void()> action) {
  std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(action)));
  timer->loop_ = this;
  timer->fireDate_ = std::chrono::steady_clock::now() + interval;
  {
    std::lock_guard guard(lock_);
    timers_.push_back(timer);
  }
  wake_.notify_all();
  return timer;
}

void RunLoop::stop() {
  {
    std::lock_guard guard(lock_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

RunLoop::Result RunLoop::runFor(std::chrono::steady_clock::duration timeout, bool returnAfterSourceHandled) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(lock_);
  for (;;) {
    if (stopRequested_) {
      // Cleared as it is used, so one request ends one runFor; a request made while the loop is
      // idle ends the next one at once.
      stopRequested_ = false;
      return Result::stopped;
    }
    std::erase_if(timers_, [](const auto& t) { return !t->valid_; });
    auto now = std::chrono::steady_clock::now();
    std::function<void()> next;
    if (!work_.empty()) {
      next = std::move(work_.front());
      work_.pop_front();
    } else {
      for (auto& timer : timers_) {
        if (timer->fireDate_ > now) continue;
        if (timer->repeats_) {
          // Counted from now, so late firings are not made up: with a 100 ms interval, a timer due
          // at 100 that runs at 250 is next due at 350.
          timer->fireDate_ = now + timer->interval_;
        } else {
          timer->valid_ = false;
        }
        next = timer->action_;
        break;
      }
    }
    if (next) {
      // Released so that the block can call perform, addTimer, stop or invalidate on this loop
      // without deadlocking.
      guard.unlock();
      next();
      guard.lock();
      if (returnAfterSourceHandled) return Result::handledSource;
      continue;
    }
    // Tested only when nothing is ready, so a zero timeout still runs blocks and timers already
    // due.
    if (now >= deadline) return Result::timedOut;
    auto wakeAt = deadline;
    for (auto& timer : timers_) wakeAt = std::min(wakeAt, timer->fireDate_);
    wake_.wait_until(guard, wakeAt);
  }
}

}  // namespace VenmoorPlatform

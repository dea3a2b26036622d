// The guest's run loops and timers. Each thread has one run loop (the main
// thread's is also RunLoop::main()); work performed on a loop and timers
// added to it run only while its thread runs it, in runFor().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace VenmoorPlatform {

class RunLoop;

/// A timer added to a run loop; invalidate() stops it from any thread.
class Timer {
 public:
  void invalidate();
  bool isValid() const;

 private:
  friend class RunLoop;
  Timer(std::chrono::steady_clock::duration interval, bool repeats, std::function<void()> action)
      : interval_(interval), repeats_(repeats), action_(std::move(action)) {}
  std::chrono::steady_clock::duration interval_;
  bool repeats_;
  std::function<void()> action_;
  std::chrono::steady_clock::time_point fireDate_;
  bool valid_ = true;  // guarded by the loop's lock
  RunLoop* loop_ = nullptr;
};

class RunLoop {
 public:
  enum class Result { stopped, timedOut, handledSource };

  /// The calling thread's loop.
  static RunLoop& current();
  /// The main thread's loop.
  static RunLoop& main();

  /// Runs `work` on this loop's thread the next time the loop runs; wakes it.
  void perform(std::function<void()> work);
  /// A timer firing `interval` from now (and every interval when repeating).
  std::shared_ptr<Timer> addTimer(std::chrono::steady_clock::duration interval, bool repeats,
                                  std::function<void()> action);
  /// Runs timers and performed work until `timeout` has passed. With
  /// `returnAfterSourceHandled`, returns after the first block or timer it runs.
  Result runFor(std::chrono::steady_clock::duration timeout, bool returnAfterSourceHandled = false);
  /// Makes the current (or next) runFor return `stopped`.
  void stop();

 private:
  friend class Timer;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::vector<std::shared_ptr<Timer>> timers_;
  bool stopRequested_ = false;
};

}  // namespace VenmoorPlatform

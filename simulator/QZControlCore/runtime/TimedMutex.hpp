// TimedMutex: a mutex that can also be waited for with a time limit, made
// of a plain mutex and a condition variable. std::timed_mutex waits with
// pthread_mutex_clocklock, which ThreadSanitizer does not see: it then
// takes every unlock after a timed lock for one of a mutex nobody holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace QZControlCore {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock guard(lock_);
    free_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(lock_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    std::unique_lock guard(lock_);
    if (!free_.wait_for(guard, limit, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(lock_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace QZControlCore

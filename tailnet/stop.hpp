// The stop context of the helper: one flag that SIGINT, SIGTERM, the end of
// standard input and the "logout" command raise, with waiters and closers
// (listeners register one so their accept loops end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace plaxon::tailnet_helper {

class StopContext {
 public:
  void request() {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      closers.swap(closers_);
    }
    cv_.notify_all();
    for (auto& closer : closers) closer();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  /// Sleeps up to `period`; true when a stop was requested.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, period, [&] { return stopped_; });
  }
  /// Runs `closer` at the stop (at once when already stopped).
  void on_stop(std::function<void()> closer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        closers_.push_back(std::move(closer));
        return;
      }
    }
    closer();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<std::function<void()>> closers_;
};

}  // namespace plaxon::tailnet_helper

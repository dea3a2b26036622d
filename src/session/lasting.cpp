/*
 * Hands jobs one at a time to a single long-lived thread and waits for each. The caller publishes
 * a pointer to its function in `job_` and sleeps until the thread sets it back to null, so that
 * one field is both request and completion signal.
 */
#include "session/lasting.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "base/thread_start.hpp"

namespace plaxon::session {

namespace {

class LastingThread {
 public:
  /// False when the thread could not be started.
  bool start() {
    return start_detached([this] { serve(); }).has_value();
  }

  void run(const std::function<void()>& make) {
    if (on_this_thread) {  // called from a job: run in place, not wait for itself
      make();
      return;
    }
    // Held until the error is collected, so no other caller can replace the job or take its
    // exception.
    std::lock_guard one_at_a_time(callers_);
    std::unique_lock lock(mutex_);
    // A pointer is enough, since the caller stays blocked here until the job has run.
    job_ = &make;
    ready_.notify_one();
    done_.wait(lock, [&] { return job_ == nullptr; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "plaxond-rec");
    on_this_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return job_ != nullptr; });
      try {
        (*job_)();
      } catch (...) {
        error_ = std::current_exception();
      }
      job_ = nullptr;
      done_.notify_one();
    }
  }

  static inline thread_local bool on_this_thread = false;
  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
};

// Lives as long as the process: its thread never ends.
LastingThread* lasting_thread() {
  // Initialised once, so a failed start is remembered and later jobs run in place.
  static LastingThread* const thread = [] {
    auto* t = new LastingThread;
    return t->start() ? t : nullptr;
  }();
  return thread;
}

}  // namespace

void make_lasting(const std::function<void()>& make) {
  if (LastingThread* thread = lasting_thread())
    thread->run(make);
  else
    make();
}

}  // namespace plaxon::session

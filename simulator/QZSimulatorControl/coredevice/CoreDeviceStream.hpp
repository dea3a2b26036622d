// CoreDeviceStream: the elements a CoreDevice subscription pushes, handed
// from the session's queue to one consumer. It ends normally, with an
// error, or when the consumer stops it; ending runs the termination
// handler once (the session cancels its connection there).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZSimulatorControl {

template <class T>
class CoreDeviceStream {
 public:
  /// Unbounded without a limit; with one, only the newest elements are kept.
  explicit CoreDeviceStream(std::optional<std::size_t> bufferLimit = std::nullopt) : limit_(bufferLimit) {}
  ~CoreDeviceStream() { stop(); }

  /// The next element; nothing once the stream finished normally or was
  /// stopped; throws the error it finished with, or CancellationError.
  std::optional<T> next(std::stop_token cancel = {}) {
    // Registered before locking: a token already stopped runs the callback
    // at once, which takes the lock itself.
    std::stop_callback wake(cancel, [this] {
      std::lock_guard guard(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !buffer_.empty() || done_ || cancel.stop_requested(); });
    if (!buffer_.empty()) {
      T value = std::move(buffer_.front());
      buffer_.pop_front();
      return value;
    }
    if (done_) {
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    throw QZControlCore::CancellationError();
  }

  /// The consumer is done: nothing more is delivered.
  void stop() { end(nullptr, true); }

  // The producer's side.
  void onTermination(std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    termination_ = std::move(handler);
  }
  void yield(T value) {
    std::lock_guard guard(mutex_);
    if (done_) return;
    buffer_.push_back(std::move(value));
    if (limit_ && buffer_.size() > *limit_) buffer_.pop_front();
    changed_.notify_all();
  }
  void finish(std::exception_ptr error = nullptr) { end(std::move(error), false); }

 private:
  void end(std::exception_ptr error, bool dropBuffer) {
    std::function<void()> termination;
    {
      std::lock_guard guard(mutex_);
      if (dropBuffer) buffer_.clear();
      if (done_) return;
      done_ = true;
      error_ = std::move(error);
      termination = std::move(termination_);
      changed_.notify_all();
    }
    if (termination) termination();
  }

  std::optional<std::size_t> limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> buffer_;
  bool done_ = false;
  std::exception_ptr error_;
  std::function<void()> termination_;
};

}  // namespace QZSimulatorControl

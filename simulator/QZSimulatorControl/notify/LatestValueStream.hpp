// LatestValueStream: a stream that keeps only the newest value not yet
// taken (a buffer of one, newest wins), so a slow consumer sees the latest
// state rather than a backlog. The producer yields and finishes (normally
// or with an error) from any thread; the consumer takes values with next()
// and may cancel(), which ends the stream and runs the termination handler
// once (the producer's cue to stop).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace QZSimulatorControl {

template <class T>
class LatestValueStream {
 public:
  /// Replaces the pending value; ignored once the stream has ended.
  void yield(T value) {
    std::lock_guard guard(lock_);
    if (ended_) return;
    pending_ = std::move(value);
    ready_.notify_all();
  }
  /// Ends the stream after the pending value is taken; `error` is thrown by
  /// the next() that finds the end. Only the first end counts.
  void finish(std::exception_ptr error = nullptr) {
    std::lock_guard guard(lock_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
    ready_.notify_all();
  }
  /// The next value; nothing at a normal end or once `stop` is requested.
  std::optional<T> next(std::stop_token stop = {}) {
    std::unique_lock guard(lock_);
    ready_.wait(guard, stop, [&] { return pending_.has_value() || ended_; });
    if (pending_) {
      auto value = std::move(pending_);
      pending_.reset();
      return value;
    }
    if (ended_ && error_) std::rethrow_exception(error_);
    return std::nullopt;
  }
  /// The consumer goes away: the stream ends and the handler runs once.
  void cancel() {
    std::function<void()> handler;
    {
      std::lock_guard guard(lock_);
      ended_ = true;
      cancelled_ = true;
      pending_.reset();
      handler = std::move(onTermination_);
      onTermination_ = nullptr;
      ready_.notify_all();
    }
    if (handler) handler();
  }
  /// Runs when the consumer cancels (at once if it already has).
  void onTermination(std::function<void()> handler) {
    {
      std::lock_guard guard(lock_);
      if (!cancelled_) {
        onTermination_ = std::move(handler);
        return;
      }
    }
    handler();
  }
  bool ended() const {
    std::lock_guard guard(lock_);
    return ended_ && !pending_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable_any ready_;
  std::optional<T> pending_;
  bool ended_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
  std::function<void()> onTermination_;
};

}  // namespace QZSimulatorControl

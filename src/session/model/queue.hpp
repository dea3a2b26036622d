// Unbounded multi-producer queue that a plain thread receives from, blocking
// or with a deadline. The queue closes when the last sender is gone; senders
// see a refusal once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ring_queue.hpp"

namespace plaxon::session::model {

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  RingQueue<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  /// The receiver waits and nobody has woken it yet: only then does a send
  /// notify it.
  bool sleeping = false;

  /// Takes the wake-up for a send, under the lock.
  bool take_sleeper() { return std::exchange(sleeping, false); }

  template <class Done>
  void wait(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      sleeping = true;
      ready.wait(lock);
    }
    sleeping = false;
  }
  template <class Done>
  void wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
      sleeping = true;
      if (ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    sleeping = false;
  }
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  /// Queues a value; false when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
      wake = state_->take_sleeper();
    }
    if (wake) state_->ready.notify_one();
    return true;
  }

  /// Queues a value without waking the receiver; wake() does that later.
  bool send_quiet(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    return true;
  }
  void wake() const {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      wake = state_->take_sleeper();
    }
    if (wake) state_->ready.notify_one();
  }

  /// True when `pred` holds for every value queued (or the receiver is gone).
  template <class Pred>
  bool all_of(Pred pred) const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    for (const T& item : state_->items)
      if (!pred(item)) return false;
    return true;
  }

  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->sleeping = false;
    }
    if (last) state_->ready.notify_one();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  enum class Outcome { item, empty, closed };

  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  /// Waits for the next value; none once the queue is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  Outcome try_receive(std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    return take(lock, out);
  }

  /// Waits until a value is queued, the queue closes or `deadline` passes
  /// (`empty`), taking nothing.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    return readiness();
  }
  Outcome wait() {
    std::unique_lock lock(state_->mutex);
    state_->wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return readiness();
  }

  /// Moves every queued value to the back of `out` without waiting.
  Outcome try_receive_all(RingQueue<T>& out) {
    std::unique_lock lock(state_->mutex);
    return take_all(out);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    return v;
  }
  Outcome readiness() const {
    if (!state_->items.empty()) return Outcome::item;
    return state_->senders == 0 ? Outcome::closed : Outcome::empty;
  }
  Outcome take_all(RingQueue<T>& out) {
    if (state_->items.empty()) return state_->senders == 0 ? Outcome::closed : Outcome::empty;
    if (out.empty()) {
      out.swap(state_->items);
    } else {
      for (T& item : state_->items) out.push_back(std::move(item));
      state_->items.clear();
    }
    return Outcome::item;
  }
  Outcome take(std::unique_lock<std::mutex>& lock, std::optional<T>& out) {
    out = pop(lock);
    if (out) return Outcome::item;
    return state_->senders == 0 ? Outcome::closed : Outcome::empty;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace plaxon::session::model

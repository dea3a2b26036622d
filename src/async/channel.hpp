// Unbounded multi-producer, single-consumer channel for coroutines.
//
//   auto [tx, rx] = async::make_channel<Command>(executor);
//   tx.send(cmd);                          // never waits; false once rx is gone
//   std::optional<Command> c = co_await rx.receive();   // nullopt: all senders gone
//
// Senders are copyable; the channel closes when the last copy is destroyed
// (or close() is called). A channel used for exactly one value serves as a
// one-shot reply slot (see OneShot below).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel_fwd.hpp"
#include "async/doorbell.hpp"
#include "base/ring_queue.hpp"

namespace plaxon::async {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const boost::asio::any_io_executor& ex, std::shared_ptr<Doorbell> also)
      : bell(ex), also_ring(std::move(also)) {}
  std::mutex mutex;
  RingQueue<T> items;  // no buffer while empty
  std::atomic<std::size_t> senders{0};
  bool closed = false;
  bool receiver_alive = true;
  Doorbell bell;
  /// Rung with `bell`, so that one waiter may watch several channels.
  std::shared_ptr<Doorbell> also_ring;

  void ring() {
    bell.ring();
    if (also_ring) also_ring->ring();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->senders.fetch_add(1);
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  /// Queues a value; false when the receiver is gone or the channel closed.
  bool send(T value) const { return send_or_keep(value); }
  /// As send, but `value` is moved only when it is queued: refused, the
  /// caller keeps it.
  bool send_or_keep(T& value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->closed) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ring();
    return true;
  }

  /// True while a receiver exists and the channel is open.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive && !state_->closed;
  }

  /// True when nothing is queued now (or there is no channel).
  bool empty() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->items.empty();
  }

  /// Lets go of this sender now (as if destroyed).
  void reset() { release(); }

  /// Closes the channel for every sender: sends fail from now on, and the
  /// receiver gets nullopt once it has taken what is queued.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ring();
  }

 private:
  void release() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1) == 1) {
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->ring();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  /// The next value, or nullopt once the channel is closed and empty.
  // No value is held across the wait: the coroutine frame, kept by every
  // idle receiver, stays small whatever the size of T.
  boost::asio::awaitable<std::optional<T>> receive() {
    while (!ready_now()) co_await state_->bell.wait();
    co_return try_receive();
  }

  /// Returns once a value is queued or the channel is finished, taking
  /// nothing (for a receiver that takes its values under a lock of its own).
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->closed) co_return;
      }
      co_await state_->bell.wait();
    }
  }

  /// True when a value is queued or the channel is finished.
  bool ready_now() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->closed;
  }

  /// A value when one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    return v;
  }

  /// True when closed and nothing is left to receive.
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->closed;
  }

  /// Refuses further sends and drops what is queued, so reply slots carried
  /// inside queued values are released and their waiters learn at once.
  void close() {
    if (!state_) return;
    RingQueue<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
  }

  /// Refuses further sends, like close(), but hands back what was queued
  /// instead of dropping it.
  RingQueue<T> close_and_drain() {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    return std::exchange(state_->items, {});
  }

  /// Takes everything queued now (used when a task hands its work on).
  RingQueue<T> drain() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->items, {});
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// `also_ring`, when given, is rung on every send and on the close, beside
/// the channel's own bell.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<Doorbell> also_ring = nullptr) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, std::move(also_ring));
  return {Sender<T>(state), Receiver<T>(state)};
}

/// A one-shot reply slot: the sender answers once; the receiver gets the
/// value, or nullopt when the sender was dropped without answering.
template <class T>
struct OneShot {
  static std::pair<Sender<T>, Receiver<T>> make(const boost::asio::any_io_executor& executor) {
    return make_channel<T>(executor);
  }
};

}  // namespace plaxon::async

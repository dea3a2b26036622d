// A broadcast channel with a bounded history: every receiver sees, in order,
// each value published after it subscribed, as long as it keeps up; one that
// falls more than `capacity` values behind is told how many it missed and
// continues with the oldest value still kept.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "async/doorbell.hpp"

namespace plaxon::async {

struct Lagged {
  std::uint64_t missed = 0;
};
struct Closed {};

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  class Receiver;

  static std::shared_ptr<Broadcast> make(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  /// Never waits; dropped when nobody subscribes.
  void publish(T value) {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++next_seq_;
        first_seq_ = next_seq_;
        return;
      }
      ring_.push_back(std::move(value));
      ++next_seq_;
      if (ring_.size() > capacity_) {
        ring_.pop_front();
        ++first_seq_;
      }
      bells = live_bells_locked();
    }
    for (auto& bell : bells) bell->ring();
  }

  /// Ends every receiver once it has taken what is kept.
  void close() {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      bells = live_bells_locked();
    }
    for (auto& bell : bells) bell->ring();
  }

  /// A receiver positioned after the newest value.
  Receiver subscribe(const boost::asio::any_io_executor& executor) {
    auto bell = std::make_shared<Doorbell>(executor);
    std::lock_guard lock(mutex_);
    waiters_.push_back(bell);
    return Receiver(this->shared_from_this(), bell, next_seq_);
  }

  class Receiver {
   public:
    using Item = std::variant<T, Lagged, Closed>;
    Receiver() = default;

    /// The next value, a lag report, or Closed.
    boost::asio::awaitable<Item> receive() {
      for (;;) {
        if (auto item = try_receive()) co_return std::move(*item);
        co_await bell_->wait();
      }
    }

    /// The bell rung when a value comes; ringing it from elsewhere wakes a
    /// receive() that then waits again, or a waiter of its own.
    const std::shared_ptr<Doorbell>& bell() const { return bell_; }

    /// Like receive(), but returns nothing when no item is ready now.
    std::optional<Item> try_receive() {
      std::lock_guard lock(owner_->mutex_);
      if (next_ < owner_->first_seq_) {
        Lagged lag{owner_->first_seq_ - next_};
        next_ = owner_->first_seq_;
        return Item(lag);
      }
      if (next_ < owner_->next_seq_) {
        const T& v = owner_->ring_[next_ - owner_->first_seq_];
        ++next_;
        return Item(v);
      }
      if (owner_->closed_) return Item(Closed{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> owner, std::shared_ptr<Doorbell> bell, std::uint64_t next)
        : owner_(std::move(owner)), bell_(std::move(bell)), next_(next) {}
    std::shared_ptr<Broadcast> owner_;
    std::shared_ptr<Doorbell> bell_;
    std::uint64_t next_ = 0;
  };

 private:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  std::vector<std::shared_ptr<Doorbell>> live_bells_locked() {
    std::vector<std::shared_ptr<Doorbell>> bells;
    std::erase_if(waiters_, [&](const std::weak_ptr<Doorbell>& w) {
      auto bell = w.lock();
      if (!bell) return true;
      bells.push_back(std::move(bell));
      return false;
    });
    if (waiters_.empty()) {
      // Nobody listens any more: what is kept would never be read.
      ring_.clear();
      first_seq_ = next_seq_;
    }
    return bells;
  }

  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> ring_;
  std::uint64_t first_seq_ = 0;  // sequence number of ring_.front()
  std::uint64_t next_seq_ = 0;   // sequence number of the next published value
  bool closed_ = false;
  std::vector<std::weak_ptr<Doorbell>> waiters_;
};

}  // namespace plaxon::async

// A broadcast channel with a bounded history: every receiver sees, in order,
// each value published after it subscribed, as long as it keeps up; one that
// falls more than `capacity` values behind is told how many it missed and
// continues with the oldest value still kept.
#pragma once

#include <algorithm>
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
  /// One receiver's bell and position (the sequence number it takes next,
  /// read and written under the broadcast's mutex).
  struct Tap {
    explicit Tap(std::shared_ptr<Doorbell> b) : bell(std::move(b)) {}
    std::shared_ptr<Doorbell> bell;
    std::uint64_t next = 0;
  };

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
      drop_taken_locked();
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

  /// Receivers that still exist.
  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  /// A receiver positioned after the newest value.
  Receiver subscribe(const boost::asio::any_io_executor& executor) {
    auto tap = std::make_shared<Tap>(std::make_shared<Doorbell>(executor));
    std::lock_guard lock(mutex_);
    tap->next = next_seq_;
    waiters_.push_back(tap);
    return Receiver(this->shared_from_this(), std::move(tap));
  }

  class Receiver {
   public:
    using Item = std::variant<T, Lagged, Closed>;
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        owner_ = std::move(other.owner_);
        tap_ = std::move(other.tap_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;  // a position is one reader's
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    /// The next value, a lag report, or Closed.
    boost::asio::awaitable<Item> receive() {
      for (;;) {
        if (auto item = try_receive()) co_return std::move(*item);
        co_await tap_->bell->wait();
      }
    }

    /// The bell rung when a value comes; ringing it from elsewhere wakes a
    /// receive() that then waits again, or a waiter of its own.
    const std::shared_ptr<Doorbell>& bell() const { return tap_->bell; }

    /// Like receive(), but returns nothing when no item is ready now.
    std::optional<Item> try_receive() {
      std::lock_guard lock(owner_->mutex_);
      std::uint64_t& next = tap_->next;
      if (next < owner_->first_seq_) {
        Lagged lag{owner_->first_seq_ - next};
        next = owner_->first_seq_;
        return Item(lag);
      }
      if (next < owner_->next_seq_) {
        Item item(owner_->ring_[next - owner_->first_seq_]);
        if (next++ == owner_->first_seq_) owner_->drop_taken_locked();
        return item;
      }
      if (owner_->closed_) return Item(Closed{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> owner, std::shared_ptr<Tap> tap)
        : owner_(std::move(owner)), tap_(std::move(tap)) {}
    // Taken off the list at once: a leftover entry would keep its tap's
    // memory, and many of them scattered pages the allocator cannot return.
    void leave() {
      if (!owner_ || !tap_) return;
      {
        std::lock_guard lock(owner_->mutex_);
        auto& waiters = owner_->waiters_;
        for (auto it = waiters.rbegin(); it != waiters.rend(); ++it) {
          if (!it->owner_before(tap_) && !tap_.owner_before(*it)) {
            *it = std::move(waiters.back());
            waiters.pop_back();
            break;
          }
        }
        if (waiters.empty()) {
          owner_->ring_.clear();
          owner_->first_seq_ = owner_->next_seq_;
        } else if (!owner_->ring_.empty()) {
          owner_->drop_taken_locked();
        }
      }
      tap_.reset();
      owner_.reset();
    }
    std::shared_ptr<Broadcast> owner_;
    std::shared_ptr<Tap> tap_;
  };

 private:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  std::vector<std::shared_ptr<Doorbell>> live_bells_locked() {
    std::vector<std::shared_ptr<Doorbell>> bells;
    std::erase_if(waiters_, [&](const std::weak_ptr<Tap>& w) {
      auto tap = w.lock();
      if (!tap) return true;
      bells.push_back(tap->bell);
      return false;
    });
    if (waiters_.empty()) {
      // Nobody listens any more: what is kept would never be read.
      ring_.clear();
      first_seq_ = next_seq_;
    }
    return bells;
  }

  /// Lets go of the values every live receiver has taken.
  void drop_taken_locked() {
    std::uint64_t oldest = next_seq_;
    for (const auto& w : waiters_) {
      if (oldest <= first_seq_) return;  // someone still needs the oldest value
      if (auto tap = w.lock()) oldest = std::min(oldest, tap->next);
    }
    while (first_seq_ < oldest && !ring_.empty()) {
      ring_.pop_front();
      ++first_seq_;
    }
  }

  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> ring_;
  std::uint64_t first_seq_ = 0;  // sequence number of ring_.front()
  std::uint64_t next_seq_ = 0;   // sequence number of the next published value
  bool closed_ = false;
  std::vector<std::weak_ptr<Tap>> waiters_;
};

}  // namespace plaxon::async

// A broadcast channel with a bounded history: every receiver sees, in order,
// each value published after it subscribed, as long as it keeps up; one that
// falls more than `capacity` values behind is told how many it missed and
// continues with the oldest value still kept. A receiver may name the values
// it wants: it is neither woken for nor handed any other.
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
  struct Tap;

 public:
  class Receiver;
  /// Which values a receiver wants; called under the broadcast's mutex.
  using Wants = bool (*)(const T&);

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
      bells = live_bells_locked(&value);
      ring_.push_back(std::move(value));
      ++next_seq_;
      if (ring_.size() > capacity_) {
        ring_.pop_front();
        ++first_seq_;
      }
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

  /// A receiver positioned after the newest value; given `wants`, it takes
  /// only the values that `wants` accepts.
  Receiver subscribe(const boost::asio::any_io_executor& executor, Wants wants = nullptr) {
    auto tap = std::make_shared<Tap>(std::make_shared<Doorbell>(executor), wants);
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
      while (next < owner_->next_seq_) {
        const T& value = owner_->ring_[next - owner_->first_seq_];
        const bool wanted = !tap_->wants || tap_->wants(value);
        std::optional<Item> item;
        if (wanted) item.emplace(value);
        if (next++ == owner_->first_seq_) owner_->drop_taken_locked();
        if (item) return item;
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
  /// One receiver's bell, position (the sequence number it takes next,
  /// read and written under the broadcast's mutex) and choice of values.
  struct Tap {
    Tap(std::shared_ptr<Doorbell> b, Wants w) : bell(std::move(b)), wants(w) {}
    std::shared_ptr<Doorbell> bell;
    std::uint64_t next = 0;
    Wants wants = nullptr;
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  /// The bells to ring for `value` (about to be published), or for the end.
  /// A receiver that has taken everything and does not want `value` is
  /// moved past it instead.
  std::vector<std::shared_ptr<Doorbell>> live_bells_locked(const T* value = nullptr) {
    std::vector<std::shared_ptr<Doorbell>> bells;
    std::erase_if(waiters_, [&](const std::weak_ptr<Tap>& w) {
      auto tap = w.lock();
      if (!tap) return true;
      if (value && tap->wants && tap->next == next_seq_ && !tap->wants(*value))
        ++tap->next;
      else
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

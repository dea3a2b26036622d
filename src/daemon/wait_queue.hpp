// Coroutines that wait in turn for a grant. The owner keeps the queue under
// its own lock, grants from the front (or wherever its rule says) and the
// granted waiter's coroutine goes on.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/doorbell.hpp"

namespace plaxon::daemon {

template <class Want>
class WaitQueue {
 public:
  struct Waiter {
    Want want;
    async::Doorbell bell;
    bool granted = false;  // under the owner's lock
    Waiter(Want w, const boost::asio::any_io_executor& executor) : want(std::move(w)), bell(executor) {}
  };
  using Entry = std::shared_ptr<Waiter>;

  /// A new waiter at the back; under the owner's lock.
  Entry push(Want want, const boost::asio::any_io_executor& executor) {
    entries_.push_back(std::make_shared<Waiter>(std::move(want), executor));
    return entries_.back();
  }
  /// Marks `waiter` granted and wakes it; under the owner's lock. The
  /// caller takes it off the queue.
  static void grant(Waiter& waiter) {
    waiter.granted = true;
    waiter.bell.ring();
  }
  /// Returns once `waiter` is granted; `mutex` is the owner's lock.
  static boost::asio::awaitable<void> granted(Entry waiter, std::mutex& mutex) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (waiter->granted) co_return;
      }
      co_await waiter->bell.wait();
    }
  }

  std::deque<Entry>& entries() { return entries_; }
  const std::deque<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::deque<Entry> entries_;
};

}  // namespace plaxon::daemon

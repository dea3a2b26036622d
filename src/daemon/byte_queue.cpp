/*
 * Byte admission under one mutex: acquire takes its share at once or parks, and release counts a
 * parked share before granting it, so the woken coroutine only wraps it in a Permit.
 */
#include "daemon/byte_queue.hpp"

#include <algorithm>

#include "daemon/memory_return.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

asio::awaitable<ByteQueue::Permit> ByteQueue::acquire(std::size_t bytes) {
  // Unclamped, a request above the capacity would never fit and would block every waiter behind
  // it.
  bytes = std::min(bytes, capacity_);
  const auto executor = co_await asio::this_coro::executor;
  WaitQueue<std::size_t>::Entry waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && used_ + bytes <= capacity_) {
      used_ += bytes;
      co_return Permit(shared_from_this(), bytes);
    }
    waiter = waiters_.push(bytes, executor);
  }
  co_await WaitQueue<std::size_t>::granted(waiter, mutex_);
  co_return Permit(shared_from_this(), bytes);
}

std::size_t ByteQueue::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void ByteQueue::release(std::size_t bytes) {
  note_freed(bytes);
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  auto& waiting = waiters_.entries();
  // Stops at the first that does not fit: with capacity 100, 40 used and waiters of 50 and 20,
  // only the 50 is granted.
  while (!waiting.empty() && used_ + waiting.front()->want <= capacity_) {
    used_ += waiting.front()->want;
    WaitQueue<std::size_t>::grant(*waiting.front());
    waiting.pop_front();
  }
}

}  // namespace plaxon::daemon

#include "async/shortage_wait.hpp"

#include <new>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task_end.hpp"
#include "base/shortage.hpp"

namespace plaxon::async {

bool ShortageWait::caught(const std::exception_ptr& error) {
  if (!is_shortage(error)) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ > 2 * kLongest) {
    next_ = kShortest;
    log_waiting(what_, error);
  }
  last_ = now;
  return true;
}

namespace {

// Whether an allocation of the size a timer's wait makes succeeds now.
bool memory_for_a_wait() {
  try {
    ::operator delete(::operator new(1024));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

boost::asio::awaitable<void> ShortageWait::wait() {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::chrono::milliseconds step = next_;
  next_ = std::min(next_ * 2, kLongest);
  // A timer's wait is started once this coroutine is suspended, where a
  // shortage cannot be caught but ends the process: while there is no
  // memory for one, the thread sleeps the steps instead.
  while (!memory_for_a_wait()) {
    std::this_thread::sleep_for(step);
    step = next_;
    next_ = std::min(next_ * 2, kLongest);
  }
  bool waited = false;
  try {
    boost::asio::steady_timer timer(executor, step);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waited = true;
  } catch (const std::bad_alloc&) {}
  if (!waited) std::this_thread::sleep_for(step);
  last_ = std::chrono::steady_clock::now();
}

}  // namespace plaxon::async

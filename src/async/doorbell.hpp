// A wake-up signal for one waiting coroutine that any thread may ring. A ring
// while nobody waits is remembered (once), so a waiter that checks its
// condition, then waits, never misses a ring made in between.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plaxon::async {

class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  void ring() { channel_.try_send(boost::system::error_code{}); }

  boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

  const boost::asio::any_io_executor& executor() { return channel_.get_executor(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace plaxon::async

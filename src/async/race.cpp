/*
 * Runs an operation beside a timer in one coroutine and tells from the result's index which of
 * them won.
 */
#include "async/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plaxon::async {

boost::asio::awaitable<bool> race(std::chrono::milliseconds limit, boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(limit);
  // The || waits for a success: an `op` that throws leaves the timer to win at the limit.
  auto raced = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return raced.index() == 0;
}

}  // namespace plaxon::async

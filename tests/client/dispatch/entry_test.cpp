// The client's runtime: a command on several worker threads whose
// coroutines race operations against timers (within(), as the hello and
// most verbs do). Without one strand for them, the two branches of a race
// complete, and the loser is cancelled, on two threads at once; under
// ThreadSanitizer that is a report, which fails the run.
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/entry.hpp"
#include "client/within.hpp"

namespace plaxon::client {
namespace {
namespace asio = boost::asio;

// A timer that ends about when the race's own limit does.
asio::awaitable<int> tick(std::chrono::microseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return 1;
}

// 3,000 races one after the other, each of a timer against a limit that
// ends about when it does; how many the timers won.
asio::awaitable<Exit> racing_command() {
  int won = 0;
  for (int i = 0; i < 3000; ++i)
    if (auto got = co_await within(std::chrono::milliseconds(1), tick(std::chrono::microseconds(900 + i % 200))))
      won += *got;
  co_return Exit(won);
}

TEST(Runtime, RacesOnEveryWorkerThreadRunOneAtATime) {
  const auto outcome = run_to_end(racing_command(), 4);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().to_string();
  EXPECT_LE(**outcome, 3000);
}

}  // namespace
}  // namespace plaxon::client

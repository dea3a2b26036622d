// race(): an operation raced against a timer. The racing is compiled once, in
// race.cpp; callers pass their operation as an awaitable<void> that stores its
// own result.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace plaxon::async {

// True when `op` finished first; false when `limit` passed first (or `op`
// failed), in which case `op` is cancelled and its result must be ignored.
boost::asio::awaitable<bool> race(std::chrono::milliseconds limit, boost::asio::awaitable<void> op);

}  // namespace plaxon::async

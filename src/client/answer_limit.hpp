// How long this machine's daemon has to answer a request of the client's
// verbs, and the words when it does not: a daemon that accepts and never
// answers ends the verb, not the user's patience.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/within.hpp"

namespace plaxon::client {

inline constexpr std::chrono::seconds kAnswerLimit{15};

/// `op` within `limit`; "plaxond did not answer within {}s" when the limit
/// passes first.
template <class T>
boost::asio::awaitable<Result<T>> answered_in_time(boost::asio::awaitable<Result<T>> op,
                                                   std::chrono::seconds limit = kAnswerLimit) {
  auto answer = co_await within(limit, std::move(op));
  if (!answer) co_return Result<T>(fail("plaxond did not answer within {}s", limit.count()));
  co_return std::move(*answer);
}

}  // namespace plaxon::client

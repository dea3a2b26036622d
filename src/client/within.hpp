// within(): an awaitable raced against a timer; none when the limit passed first.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/race.hpp"

namespace plaxon::client {

namespace within_detail {

template <class T>
boost::asio::awaitable<void> store(std::optional<T>& out, boost::asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

}  // namespace within_detail

template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  if (!co_await async::race(limit, within_detail::store(out, std::move(op)))) co_return std::nullopt;
  co_return out;
}

}  // namespace plaxon::client

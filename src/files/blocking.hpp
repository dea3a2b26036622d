// The pool of threads that runs blocking file and search work, and
// run_blocking, which awaits one piece of such work without holding an
// async worker. Internal to the files module.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "base/shortage.hpp"

namespace plaxon::files {

/// The threads of blocking_pool.
inline constexpr std::size_t kBlockingThreads = 16;
/// Started at its first use; a start that cannot get its threads throws
/// the shortage and the next use tries again.
boost::asio::io_context& blocking_pool();

/// The work's result, or the text of the fault that ended it (shortage_text's
/// words for a shortage).
template <class T>
using Blocking = std::expected<T, std::string>;

template <class T, class F>
boost::asio::awaitable<Blocking<T>> run_blocking(F work) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = async::OneShot<Blocking<T>>::make(executor);
  boost::asio::post(blocking_pool(), [tx = std::move(tx), work = std::move(work)]() mutable {
    try {
      tx.send(Blocking<T>(work()));
    } catch (const std::exception& e) {
      // Work that could not get memory or a thread fails in the words that
      // say so.
      auto shortage = shortage_text(std::current_exception());
      tx.send(Blocking<T>(
          std::unexpected(shortage ? std::move(*shortage) : std::string("blocking work failed: ") + e.what())));
    } catch (...) {
      tx.send(Blocking<T>(std::unexpected(std::string("blocking work failed"))));
    }
  });
  auto result = co_await rx.receive();
  if (!result) co_return Blocking<T>(std::unexpected(std::string("blocking work was cancelled")));
  co_return std::move(*result);
}

}  // namespace plaxon::files

// daemon_serve: start-up of the session host (serve.cpp) and its loop with
// the socket watch and the shutdown drain (serve_loop.cpp).
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "daemon/cli.hpp"

namespace plaxon::daemon {

struct ServeInputs {
  ServeOptions options;
  bool keep_awake = true;
  /// The thread pool's executor: sessions and connections run on it (serve
  /// itself runs on a strand of it).
  boost::asio::any_io_executor pool;
  /// Called once this image serves, with where each stop signal goes.
  std::function<void(async::Sender<int>)> serving;
};

/// Runs start-up, then the serve loop; success after an orderly shutdown.
boost::asio::awaitable<Status> daemon_serve(ServeInputs inputs);

}  // namespace plaxon::daemon

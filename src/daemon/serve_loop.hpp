// The serve loop: accepting connections, the shutdown signal, handoff
// requests and the 30-second socket watch, and the shutdown sequence.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "daemon/context.hpp"
#include "proc/fd.hpp"

namespace plaxon::daemon {

/// What start-up hands to the loop.
struct ServeState {
  std::filesystem::path socket_path;
  proc::UniqueFd lock;
  std::shared_ptr<boost::asio::local::stream_protocol::acceptor> listener;
  /// Kept from before the sessions were taken over, so that a connection
  /// that finds no descriptor free can still be refused in words.
  proc::UniqueFd spare;
  std::optional<ino_t> identity;
  async::Receiver<std::string> handoff_requests;
  DaemonContext daemon;
  boost::asio::any_io_executor pool;
  /// Closes the WebSocket listener and its relays at shutdown.
  std::function<void()> stop_remote_access;
  /// Waits (bounded) for the tailnet supervisor to clean up at shutdown.
  std::function<boost::asio::awaitable<void>()> await_tailnet;
  /// Called once the loop accepts connections, before it serves any; it
  /// gets where the stops go.
  std::function<void(async::Sender<int>)> serving;
};

/// How long shutdown waits for the tailnet supervisor.
inline constexpr std::chrono::seconds kTailnetStopLimit{7};

/// Shutdown drain limit, in seconds.
inline constexpr int kDrainSeconds = 5;

boost::asio::awaitable<Status> serve_loop(ServeState state);

}  // namespace plaxon::daemon

// The daemon's tailnet supervisor: one task that makes the tailnet link
// follow "tailscale-config.json". While enabled it serves the forward socket
// (forward_socket.hpp), runs the helper's `serve` (helper_process.hpp),
// passes its status lines into "tailscale-status.json" (report_reader.hpp)
// and restarts it with a back-off of 2 s doubling to 60 s. It always
// publishes its view of the link in the status file. Asio stays in the .cpp
// files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_relay/client.hpp"

namespace plaxon::tailnet_supervisor {

class Supervisor;

struct SupervisorTiming {
  std::chrono::milliseconds config_poll{2000};
  std::chrono::milliseconds first_backoff{2000};
  std::chrono::milliseconds max_backoff{60'000};
  std::chrono::milliseconds stop_grace{5000};
  /// Those of the forwarded connections' relays.
  remote_relay::RelayLimits relay;
};

/// Starts the task; `daemon_socket` is where forwarded clients are relayed.
std::shared_ptr<Supervisor> start_supervisor(const boost::asio::any_io_executor& executor,
                                             std::filesystem::path daemon_socket, SupervisorTiming timing = {});

/// Sets the shutdown flag; safe from any thread.
void request_stop(const std::shared_ptr<Supervisor>& supervisor);

/// Sets the shutdown flag and waits up to `limit` for the task to clean up
/// (helper stopped, forward socket and status file removed). When the limit
/// passes first it says so on standard error and leaves the task to itself.
boost::asio::awaitable<void> stop_supervisor(std::shared_ptr<Supervisor> supervisor, std::chrono::milliseconds limit);

}  // namespace plaxon::tailnet_supervisor

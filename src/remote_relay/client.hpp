// One WebSocket connection: the upgrade handshake (bounded request head,
// 10-second limit, the checks of wss/upgrade_check.hpp), then a byte relay
// between binary messages and a new connection to the daemon's own Unix
// socket, where the ordinary connection task serves it (in this process the
// client's bytes reach that task without crossing the socket once it has
// taken them over: direct_input.hpp). Toward the client at
// most one 64 KiB message is in flight; a client that leaves a send unread
// for `send_stall` is dropped (logged as "dropped: …"), so a reader that
// stops costs the daemon nothing. Implementation: client.cpp (Beast is
// included only there).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proc/fd.hpp"
#include "remote/origin.hpp"
#include "remote_relay/gate.hpp"

namespace plaxon::remote_relay {

struct RelayLimits {
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds ping_period{30'000};
  /// A send to the client that has not completed by then drops the client.
  std::chrono::milliseconds send_stall{30'000};
  /// Largest message and frame from the client.
  std::size_t max_message = 16 * 1024 * 1024;
};

enum class StreamKind { tcp, unix_forwarded };

struct ClientInputs {
  std::shared_ptr<ConnectionGate> gate;
  /// The gate's generation when the connection was accepted.
  std::uint64_t generation = 0;
  /// Allowed origins of the loopback listener; null for forwarded
  /// connections (Host must name the Origin's host and not be loopback).
  std::shared_ptr<const std::vector<remote::Origin>> origins;
  std::filesystem::path daemon_socket;
  RelayLimits limits;
};

/// Serves the connected socket `fd` (taken over) as its own task on a new
/// strand of `executor`. An error ends it with one log line: "plaxond: wss
/// {peer}: {error}" for TCP, "plaxond: tailscale: {error}" when forwarded.
/// A shortage is thrown, with `fd` closed.
void spawn_wss_client(const boost::asio::any_io_executor& executor, proc::UniqueFd fd, StreamKind kind,
                      std::string peer, ClientInputs inputs);

}  // namespace plaxon::remote_relay

// The forward socket "tailnet.sock": the helper connects to it once for each
// tailnet connection it admitted, and every connection accepted here is
// served like a WebSocket client in its forwarded variant (src/remote_relay),
// with the same upgrade, origin and pairing-token checks. The socket never
// exists at its path with wider bits than 0600 (it is bound in a private
// directory and renamed into place), and only a socket of this user's is
// removed to make room for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "remote_relay/client.hpp"
#include "remote_relay/gate.hpp"

namespace plaxon::tailnet_supervisor {

class ForwardSocket;

/// Binds the socket at `path` and starts its accept loop. The error text is
/// the status message: "removing {}", "binding {}" or "securing {}" with the
/// path and the cause.
Result<std::shared_ptr<ForwardSocket>> set_up_forward_socket(const boost::asio::any_io_executor& executor,
                                                             const std::filesystem::path& path,
                                                             std::shared_ptr<remote_relay::ConnectionGate> gate,
                                                             std::filesystem::path daemon_socket,
                                                             remote_relay::RelayLimits limits = {});

/// Stops accepting (connections already handed on carry on) and removes the
/// socket file.
void tear_down_forward_socket(const std::shared_ptr<ForwardSocket>& socket);

}  // namespace plaxon::tailnet_supervisor

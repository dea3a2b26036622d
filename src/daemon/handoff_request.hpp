// The "handoff" control request: probe the new binary, mark the handoff
// under way, answer ok, let the answer reach the client, and pass the
// resolved path to the serve loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "protocol/control.hpp"

namespace plaxon::daemon {

/// How long the dispatcher waits for the "ok" to be written.
inline constexpr int kHandoffFlushSeconds = 2;

boost::asio::awaitable<void> on_handoff(Connection& connection, protocol::control::Handoff request);

}  // namespace plaxon::daemon

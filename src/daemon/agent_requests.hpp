// The agent requests of a control connection: "probe_agents" and
// "install_agents". The work blocks (login shell, catalogue, file writes),
// so it runs on a thread of its own while the dispatcher awaits it; the
// reply goes through the reply path like every other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "protocol/control.hpp"

namespace plaxon::daemon {

boost::asio::awaitable<void> on_probe_agents(Connection& connection, protocol::control::ProbeAgents request);
boost::asio::awaitable<void> on_install_agents(Connection& connection, protocol::control::InstallAgents request);

}  // namespace plaxon::daemon

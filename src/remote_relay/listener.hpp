// The loopback WebSocket listener: binds the address of the resolved
// settings, watches "pair.token" for rotation, accepts TCP connections and
// hands each to its own connection task (client.hpp). Stopping it (at
// daemon shutdown) closes the listening socket and every relay.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "remote/settings.hpp"
#include "remote/text.hpp"
#include "remote_relay/client.hpp"

namespace plaxon::remote_relay {

class WssListener;

/// Binds and starts the listener. A bind failure is the error "binding {}"
/// when the address came from --wss on a fresh start; otherwise it is
/// logged and the result is null (no listener).
Result<std::shared_ptr<WssListener>> start_wss_listener(const boost::asio::any_io_executor& executor,
                                                        const remote::WssSettings& settings, bool after_handoff,
                                                        std::filesystem::path daemon_socket, RelayLimits limits = {},
                                                        const remote::LogSink& log = remote::log_to_stderr);

/// Stops accepting and closes every connection; safe from any thread.
void stop_wss_listener(const std::shared_ptr<WssListener>& listener);

}  // namespace plaxon::remote_relay

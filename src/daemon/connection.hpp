// The connection task that every accepted client gets.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.hpp"
#include "daemon/writer.hpp"

namespace plaxon::daemon {

/// Runs one connection to its end; logs "plaxond: connection error: {}" when
/// it ends with an error. Must run on a strand of its own: the connection's
/// reader, writer and forwarder tasks are started on the same executor.
boost::asio::awaitable<void> connection_task(std::shared_ptr<Socket> socket, DaemonContext daemon);

}  // namespace plaxon::daemon

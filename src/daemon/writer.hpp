// The writer task of a connection: the only writer of its socket.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/outbound.hpp"
#include "session/budget.hpp"

namespace plaxon::daemon {

using Socket = boost::asio::local::stream_protocol::socket;

/// Writes each item as one frame ("D" items in pieces of at most 64 KiB) in
/// queue order, until the queue is empty with every sender gone or the first
/// write error; then shuts the write side down.
boost::asio::awaitable<void> connection_writer(std::shared_ptr<Socket> socket, OutboundReceiver queue,
                                               std::shared_ptr<session::OutboundBudget> budget);

}  // namespace plaxon::daemon

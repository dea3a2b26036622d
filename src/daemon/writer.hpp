// The writer task of a connection: the only writer of its socket, but for
// the chunks a session writes straight to it while the writer has nothing
// (see express.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/outbound.hpp"
#include "session/budget.hpp"

namespace plaxon::daemon {

class TtyLink;
using Socket = boost::asio::local::stream_protocol::socket;

/// Writes each item as one frame ("D" items in pieces of at most 64 KiB) in
/// queue order, until the queue is empty with every sender gone or the first
/// write error; then closes the express and shuts the write side down. Each
/// item is tried at once without waiting, and waited for only when the
/// socket is full. Output for the user's terminal goes to `tty` while the
/// client hands it over (see tty.hpp).
boost::asio::awaitable<void> connection_writer(std::shared_ptr<Socket> socket, OutboundReceiver queue,
                                               std::shared_ptr<session::OutboundBudget> budget,
                                               std::shared_ptr<SocketExpress> express,
                                               std::shared_ptr<TtyLink> tty = nullptr);

}  // namespace plaxon::daemon

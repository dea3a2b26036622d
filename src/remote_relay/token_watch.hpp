// The watch on "pair.token": inotify on the state directory, read on the
// async runtime. Every event that names the token file rereads it; when the
// token differs from the last one seen (a token against none counts), the
// gate advances, which closes every relay admitted before the change. The
// token itself is never logged.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "remote/text.hpp"
#include "remote_relay/gate.hpp"

namespace plaxon::remote_relay {

class TokenWatch;

/// Starts the watch for `gate`. When it cannot be set up, logs "plaxond:
/// wss: not watching pair.token for rotation: {}" and returns null: the
/// gate then never advances.
std::shared_ptr<TokenWatch> watch_file_changes(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<ConnectionGate> gate,
                                               const remote::LogSink& log = remote::log_to_stderr);

/// Ends the watch (its task finishes on its own).
void stop_watch(const std::shared_ptr<TokenWatch>& watch);

}  // namespace plaxon::remote_relay

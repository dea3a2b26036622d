// Where agent-integration code writes its log lines: callers (and tests)
// pass a sink; the default one is the daemon's log.
#pragma once

#include <functional>
#include <string_view>

namespace plaxon::agent {

/// Receives one message, without prefix or line feed.
using LogSink = std::function<void(std::string_view message)>;

/// Logs "plaxond: agent catalog <message>" (log/log.hpp).
void log_to_stderr(std::string_view message);

/// Logs prefix and message as one line.
void write_log_line(std::string_view prefix, std::string_view message);

}  // namespace plaxon::agent

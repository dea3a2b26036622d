// Where agent-integration code writes its log lines. Library code never
// prints directly; callers (and tests) pass a sink.
#pragma once

#include <functional>
#include <string_view>

namespace plaxon::agent {

/// Receives one message, without prefix or line feed.
using LogSink = std::function<void(std::string_view message)>;

/// Writes "plaxond: agent catalog <message>\n" to standard error.
void log_to_stderr(std::string_view message);

/// Writes prefix, message and a line feed to standard error in one write.
void write_log_line(std::string_view prefix, std::string_view message);

}  // namespace plaxon::agent

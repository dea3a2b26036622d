// Small text helpers of the WebSocket settings: trimming (Unicode white
// space, as settings files and variables may carry any), UTF-8 checks, and
// the sink that takes the daemon's one-line warnings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace plaxon::wss {

/// Takes one log line ("plaxond: …", no line end).
using LogSink = std::function<void(std::string_view line)>;

/// Writes the line and a line end to standard error in one write.
void log_to_stderr(std::string_view line);

/// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

/// `text` without Unicode white space at either end (UTF-8).
std::string_view trim(std::string_view text);

}  // namespace plaxon::wss

// Small text helpers of the WebSocket settings: UTF-8 checks and the sink
// that takes the daemon's one-line warnings. Settings are trimmed with
// trim_unicode (base/text.hpp), as files and variables may carry any white
// space.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace plaxon::remote {

/// Takes one log line ("plaxond: …", no line end).
using LogSink = std::function<void(std::string_view line)>;

/// Writes the line to the daemon's log (log/log.hpp).
void log_to_stderr(std::string_view line);

/// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace plaxon::remote

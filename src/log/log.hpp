// The one log of the daemon side: whole lines, each handed to a single sink
// in one piece. The sink is standard error unless a test replaces it; `serve`
// points standard error at the log file, so every line lands there. Lines
// carry the program's prefix ("plaxond: ") as their callers write them.
// Library code logs here and never writes to standard error itself.
//
// Logging never waits on standard error: lines go to a bounded queue that a
// thread of its own writes (line_queue.hpp), and what a full queue or a
// failed write drops is counted in the log once it can be written again.
// Whoever ends the process or runs a new image in it flushes first.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace plaxon::log {

/// Receives text made of whole lines, each ending in a line feed.
using Sink = std::function<void(std::string_view text)>;

/// Hands `text` to the sink in one piece. The default sink queues it for
/// standard error and returns at once; lines of concurrent writers stay
/// whole.
void write(std::string_view text);

/// Writes `line` and a line feed.
void line(std::string_view line);

/// Formats with fmt and writes the result as it stands (the format string
/// ends the line).
template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

/// How long an exit or an exec waits for the queued lines.
inline constexpr std::chrono::milliseconds kFlushBound{1000};

/// Waits, at most `bound`, until the lines written so far are on standard
/// error (or dropped and counted); false when some are not. Before an exit
/// or an exec, which would lose them.
bool flush(std::chrono::milliseconds bound = kFlushBound);

/// Replaces the sink and returns the previous one; an empty sink restores
/// standard error.
Sink set_sink(Sink sink);

}  // namespace plaxon::log

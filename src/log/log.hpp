// The one log of the daemon side: whole lines, each handed to a single sink
// in one piece. The sink is standard error unless a test replaces it; `serve`
// points standard error at the log file, so every line lands there. Lines
// carry the program's prefix ("plaxond: ") as their callers write them.
// Library code logs here and never writes to standard error itself.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace plaxon::log {

/// Receives text made of whole lines, each ending in a line feed.
using Sink = std::function<void(std::string_view text)>;

/// Hands `text` to the sink in one piece. The default sink writes it to
/// standard error in one write, so lines of concurrent writers stay whole.
void write(std::string_view text);

/// Writes `line` and a line feed.
void line(std::string_view line);

/// Formats with fmt and writes the result as it stands (the format string
/// ends the line).
template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

/// Replaces the sink and returns the previous one; an empty sink restores
/// standard error.
Sink set_sink(Sink sink);

}  // namespace plaxon::log

// The report parser of the terminal-model thread: one complete OSC payload
// (the bytes between ESC "]" and the terminator) becomes at most one report,
// a title (OSC 0 and 2) or a progress value (OSC 9;4). Anything else, and
// anything malformed, gives nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "session/status/state.hpp"

namespace plaxon::session::status {

/// Longest payload parsed; a longer one is discarded whole.
inline constexpr std::size_t kMaxOscPayload = 1024;

struct TitleReport {
  std::string text;  ///< invalid UTF-8 replaced by U+FFFD
  bool operator==(const TitleReport&) const = default;
};

using OscReport = std::variant<TitleReport, Progress>;

std::optional<OscReport> parse_osc_report(std::string_view payload);

}  // namespace plaxon::session::status

// OSC 7501 status queries: the output-side scanner that answers a program's
// query ("\e]7501;?" ended by BEL or ESC "\\"), state kept across chunks,
// and the input-side filter that removes such sequences from client input so
// a client terminal that echoes or answers them never reaches the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plaxon::session {

/// The answer body between the introducer and the terminator.
inline constexpr std::string_view kStatusQueryAnswer =
    ":states=idle,working,done,blocked,error:kinds=permission,question,auth";

class StatusQueryScanner {
 public:
  /// Scans `bytes`; returns the answers for the queries completed in them,
  /// each "\e]7501;?" + answer body + the query's own terminator.
  std::string scan(std::span<const std::uint8_t> bytes);
  int state() const { return state_; }

 private:
  int state_ = 0;  // 0 ground; 1..7 matched that much of "\e]7501;"; 8 after "?"; 9 ESC after "?"
};

struct StrippedInput {
  std::string bytes;                 ///< the input without complete queries
  std::optional<std::size_t> tail;   ///< where an incomplete query starts (held back)
};

/// Removes "\e]7501;?" + printable payload (at most 256 bytes) + BEL or
/// ESC "\\" from `input`. An occurrence whose payload runs to the end (or
/// whose ESC is the last byte) is incomplete: `bytes` stops before it and
/// `tail` gives its position in `input`.
StrippedInput strip_status_queries(std::string_view input);

}  // namespace plaxon::session

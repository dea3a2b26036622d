// A client's answer settings: what its terminal answers to colour,
// version and scheme queries, which the terminal model answers with while
// that client writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plaxon::session {

/// An RGB colour a client's terminal answers with.
struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

/// A client's answer settings, parsed from its AnswersSpec.
struct AnswerSettings {
  std::string xtversion;
  std::optional<Rgb> foreground;
  std::optional<Rgb> background;
  std::optional<Rgb> cursor;
  std::optional<std::vector<Rgb>> palette;  ///< exactly 256 when present
  std::optional<bool> dark;
  bool operator==(const AnswerSettings&) const = default;
};

}  // namespace plaxon::session

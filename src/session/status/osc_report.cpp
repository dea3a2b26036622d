/*
 * Turns one OSC payload into a title, a progress report or nothing. parse_osc_report checks the
 * length first, sends payloads beginning "9;4" to parse_progress, and reads the rest as a command
 * number, a semicolon and a title. Invalid UTF-8 makes a progress report fail, while in a title it
 * is replaced.
 */
#include "session/status/osc_report.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "agent/manifest/text.hpp"

namespace plaxon::session::status {
namespace {

// Keeps empty parts: "9;4;1;" gives four, the last one empty. The parts are views into the
// caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A signed 32-bit decimal: an optional sign, digits, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars accepts a minus by itself, so "+-5" has to be turned away here.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<OscReport> parse_progress(std::string_view payload) {
  if (!agent::is_valid_utf8(payload)) return std::nullopt;
  const auto parts = split(payload, ';');
  // "9;40;…" begins with "9;4" too, but is no progress report.
  if (parts.size() < 3 || parts.size() > 4 || parts[1] != "4") return std::nullopt;
  const auto state = parse_i32(parts[2]);
  // A state that does not parse is an empty optional, equal to neither 0, 1 nor 3, so the next
  // test rejects it. After state 0 a fourth part is not looked at.
  if (state == 0) return Progress::cleared;
  if (state != 1 && state != 3) return std::nullopt;
  if (parts.size() != 4) return std::nullopt;
  if (parts[3].empty()) return Progress::active;
  const auto percent = parse_i32(parts[3]);
  if (percent && *percent >= -1 && *percent <= 100) return Progress::active;
  return std::nullopt;
}

}  // namespace

std::optional<OscReport> parse_osc_report(std::string_view payload) {
  if (payload.size() > kMaxOscPayload) return std::nullopt;
  if (payload.starts_with("9;4")) return parse_progress(payload);
  const auto semicolon = payload.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const auto command = payload.substr(0, semicolon);
  if (command != "0" && command != "2") return std::nullopt;
  // Cuts at the first semicolon, so "0;a;b" gives the title "a;b".
  return TitleReport{utf8::lossy(payload.substr(semicolon + 1))};
}

}  // namespace plaxon::session::status

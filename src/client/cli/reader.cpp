/*
 * Turns the matches of one command level into typed values. The number, path and word getters take
 * their string from text(), which uses the last value that values() finds. An id the command does
 * not declare records a failure, while a declared one that was not given just yields an empty
 * result. The getters return normally in both cases, so a caller reads its fields first and looks
 * at failure() afterwards.
 */
#include "client/cli/reader.hpp"

#include <limits>

#include "client/cli/value_check.hpp"

namespace plaxon::client {

void Reader::missing(std::string_view id) {
  if (!failure_) failure_ = "the following required argument was not provided: " + std::string(id);
}

const ArgMatch* Reader::values(std::string_view id) {
  if (!m_.command || !m_.command->find_arg(id)) {
    missing(id);
    return nullptr;
  }
  auto it = m_.args.find(id);
  return it == m_.args.end() ? nullptr : &it->second;
}

bool Reader::flag(std::string_view id) { return values(id) != nullptr; }

std::optional<std::string> Reader::text(std::string_view id) {
  const ArgMatch* v = values(id);
  if (!v || v->values.empty()) return std::nullopt;
  // An option given more than once reads as its last value; list() keeps them all.
  return v->values.back();
}

std::string Reader::text_or_default(std::string_view id) {
  if (auto t = text(id)) return *t;
  const ArgDef* def = m_.command ? m_.command->find_arg(id) : nullptr;
  if (def && def->default_value) return *def->default_value;
  // Reached by a declared id with neither value nor default. For an undeclared id text() has
  // already recorded the same failure.
  missing(id);
  return {};
}

std::vector<std::string> Reader::list(std::string_view id) {
  const ArgMatch* v = values(id);
  return v ? v->values : std::vector<std::string>{};
}

std::optional<std::filesystem::path> Reader::path(std::string_view id) {
  if (auto t = text(id)) return std::filesystem::path(*t);
  return std::nullopt;
}

std::optional<std::uint64_t> Reader::unsigned64(std::string_view id) {
  auto t = text(id);
  if (!t) {
    // A field with a default still reads as a number.
    const ArgDef* def = m_.command ? m_.command->find_arg(id) : nullptr;
    if (!def || !def->default_value) return std::nullopt;
    t = def->default_value;
  }
  auto n = parse_unsigned(*t, std::numeric_limits<std::uint64_t>::max());
  // Text that does not parse gives nullopt without recording a failure; required() can turn that
  // into one.
  return n ? std::optional(*n) : std::nullopt;
}

// Unlike unsigned64(), this does not fall back on a declared default.
std::optional<std::uint32_t> Reader::unsigned32(std::string_view id) {
  auto t = text(id);
  if (!t) return std::nullopt;
  auto n = parse_unsigned(*t, std::numeric_limits<std::uint32_t>::max());
  return n ? std::optional(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

std::optional<double> Reader::number(std::string_view id) {
  auto t = text(id);
  return t ? parse_number(*t) : std::nullopt;
}

std::optional<std::uint64_t> Reader::millis(std::string_view id) {
  auto t = text(id);
  return t ? parse_millis(*t) : std::nullopt;
}

std::optional<double> Reader::ratio(std::string_view id) {
  auto t = text(id);
  return t ? parse_ratio(*t) : std::nullopt;
}

Wait Reader::wait() { return {flag("wait"), millis("timeout")}; }

Placement Reader::placement() {
  Placement p;
  // Each word but "down" reads as Right; an option not given leaves direction empty.
  if (auto d = text("direction")) p.direction = *d == "down" ? Direction::Down : Direction::Right;
  p.ratio = ratio("ratio");
  return p;
}

SimDevice Reader::sim_device() { return {text("device"), output()}; }

}  // namespace plaxon::client

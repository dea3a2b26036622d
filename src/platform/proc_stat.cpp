/*
 * Turns the text of a /proc stat file into a ProcStat. The name is cut out first, by its
 * parentheses, because it may itself hold blanks; only what follows is split into fields, in
 * order, by next_field(), which shortens its argument on each call. Parsing is all or nothing, and
 * read_proc_stat() merely adds the reading.
 */
#include "platform/proc_stat.hpp"

#include <charconv>
#include <system_error>

#include "base/read_file.hpp"

namespace plaxon::platform {
namespace {

// A stat line is under 1 KiB; a bound keeps a strange /proc from costing more.
constexpr std::size_t kMaxStatBytes = 64 * 1024;

bool blank(char c) { return c == ' ' || c == '\n'; }

// The next field of `rest` (blanks before it skipped); empty at the end.
std::string_view next_field(std::string_view& rest) {
  std::size_t at = 0;
  while (at < rest.size() && blank(rest[at])) ++at;
  std::size_t end = at;
  while (end < rest.size() && !blank(rest[end])) ++end;
  auto field = rest.substr(at, end - at);
  rest.remove_prefix(end);
  return field;
}

template <class T>
std::optional<T> decimal(std::string_view field) {
  T value{};
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be used up: "12x" stops early and is refused, as are an empty field and a
  // number too large for T.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  // The first " (" and the last ")" bound the name, so "7 (a) b) S 1 7" yields "a) b". An empty
  // name, where close equals open + 2, is accepted.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcStat stat;
  const auto pid = decimal<std::int32_t>(text.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  stat.pid = *pid;
  stat.comm = std::string(text.substr(open + 2, close - open - 2));
  std::string_view rest = text.substr(close + 1);
  if (rest.empty() || rest[0] != ' ') return std::nullopt;
  const auto state = next_field(rest);
  // Past the end next_field() gives an empty field, which decimal() refuses, so a cut-off line
  // ends as none.
  const auto ppid = decimal<std::int32_t>(next_field(rest));
  const auto pgrp = decimal<std::int32_t>(next_field(rest));
  if (state.size() != 1 || !ppid || !pgrp) return std::nullopt;
  stat.state = state[0];
  stat.ppid = *ppid;
  stat.pgrp = *pgrp;
  return stat;
}

std::optional<ProcStat> read_proc_stat(int pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat", {.max_bytes = kMaxStatBytes});
  // Both a failed read and a result without text count as none.
  if (!text || !*text) return std::nullopt;
  return parse_proc_stat(**text);
}

}  // namespace plaxon::platform

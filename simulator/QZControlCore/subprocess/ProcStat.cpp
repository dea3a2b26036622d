/*
 * Turns one stat record into a ProcStat and reads numbered fields back out of it. The pid overload
 * builds a path, the path overload reads a bounded file, and the parser splits the text. Parsing
 * checks only that a field looks like a decimal and keeps it as text; whether it fits is decided
 * when a caller asks for a signed or unsigned value.
 */
#include "QZControlCore/subprocess/ProcStat.hpp"

#include <charconv>
#include <system_error>

#include "QZControlCore/io/Files.hpp"

namespace QZControlCore {
namespace {

// A record is under 1 KiB; a bound keeps a strange /proc from costing more.
constexpr std::size_t maximumRecord = 64 * 1024;

// The conversion must use up the whole text: "12x" yields 12 but stops early, so it is refused, as
// is a value too large for T.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool decimalText(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> ProcStat::unsignedField(std::size_t number) const {
  // Element 0 holds field 4, so field 22 is fields[18]. Testing for less than 4 first keeps the
  // unsigned subtraction from wrapping.
  if (number < 4 || number - 4 >= fields.size()) return std::nullopt;
  return decimal<std::uint64_t>(fields[number - 4]);
}

std::optional<std::int64_t> ProcStat::signedField(std::size_t number) const {
  if (number < 4 || number - 4 >= fields.size()) return std::nullopt;
  return decimal<std::int64_t>(fields[number - 4]);
}

std::optional<ProcStat> parseProcStat(std::string_view text) {
  auto open = text.find(" (");
  // Searching from the end allows ")" inside the name: "7 (a) b) S 1" gives the name "a) b".
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcStat stat;
  auto pid = decimal<std::int64_t>(text.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  stat.pid = *pid;
  stat.name = std::string(text.substr(open + 2, close - open - 2));
  auto rest = text.substr(close + 1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  // " S": the state, then " <field>" each.
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\n') return std::nullopt;
  stat.state = rest[1];
  rest.remove_prefix(2);
  while (!rest.empty()) {
    if (rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    // For the last field no space is found, and substr then takes all that is left.
    auto end = rest.find(' ');
    auto field = rest.substr(0, end);
    if (!decimalText(field)) return std::nullopt;
    stat.fields.emplace_back(field);
    rest.remove_prefix(field.size());
  }
  return stat;
}

std::optional<ProcStat> readProcStat(const std::string& path, std::error_code* error) {
  auto text = readWholeFile(path, maximumRecord, error);
  if (!text) return std::nullopt;
  return parseProcStat(*text);
}

std::optional<ProcStat> readProcStat(std::int64_t pid) {
  return readProcStat("/proc/" + std::to_string(pid) + "/stat");
}

}  // namespace QZControlCore

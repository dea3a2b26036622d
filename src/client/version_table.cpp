/*
 * Builds rows of name, version, protocol and note, and lays them out as padded text columns.
 * load_remote_versions takes its rows from parsed JSON, and age_note words the time of the last
 * contact with the help of parse_observed_at. The caller passes in the current time and the parsed
 * JSON, so nothing here reads a clock or a file.
 */
#include "client/version_table.hpp"

#include <fmt/core.h>

#include "client/text.hpp"

namespace plaxon::client {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts January and February with the year before, so that a leap day is the last day of its
  // year.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: March gives 0, April (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Callers pass two or four characters, so the value stays at 9999 or below and can't overflow.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

void push_version_row(std::vector<VersionRow>& table, std::string name, std::string version, std::string proto,
                      std::string note) {
  table.push_back(VersionRow{std::move(name), std::move(version), std::move(proto), std::move(note)});
}

std::optional<std::int64_t> parse_observed_at(std::string_view t) {
  // The length is tested first, which makes the fixed positions valid to index.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto year = digits(t.substr(0, 4)), month = digits(t.substr(5, 2)), day = digits(t.substr(8, 2));
  auto hour = digits(t.substr(11, 2)), minute = digits(t.substr(14, 2)), second = digits(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12) return std::nullopt;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const unsigned month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  // A leap second, written as 60, is refused as well.
  if (*day < 1 || *day > month_days || *hour >= 24 || *minute >= 60 || *second >= 60) return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string age_note(const json::Value* observed_at, std::int64_t now) {
  const auto* text = observed_at ? observed_at->string() : nullptr;
  const auto moment = text ? parse_observed_at(*text) : std::nullopt;
  if (!moment) return "(as of an earlier connect)";
  const std::int64_t age = now - *moment;
  std::string when;
  // A moment ahead of `now` gives a negative age and also reads "just now". The divisions round
  // down: 3599 s is 59m and 86399 s is 23h.
  if (age <= 59)
    when = "just now";
  else if (age <= 3599)
    when = fmt::format("{}m ago", age / 60);
  else if (age <= 86399)
    when = fmt::format("{}h ago", age / 3600);
  else
    when = fmt::format("{}d ago", age / 86400);
  return fmt::format("(as of last connect, {})", when);
}

std::vector<VersionRow> load_remote_versions(const json::Value& devices, std::int64_t now) {
  std::vector<VersionRow> rows;
  const auto* list = devices.array();
  if (!list) return rows;
  for (const auto& device : *list) {
    if (!device.is_object()) continue;
    const auto* routes = device.find("routes");
    if (!routes || !routes->array()) continue;
    std::optional<std::string> host;
    // The first "ssh:" route wins; "ssh:box" gives the host "box".
    for (const auto& route : *routes->array()) {
      if (route.string() && route.string()->starts_with("ssh:")) {
        host = route.string()->substr(4);
        break;
      }
    }
    if (!host) continue;
    const auto* version = device.find("daemonVersion");
    std::string proto;
    // Text and whole numbers are both accepted; any other kind leaves the column empty.
    if (const auto* p = device.find("proto")) {
      if (const auto* s = p->string())
        proto = fmt::format("proto {}", *s);
      else if (const auto* u = std::get_if<std::uint64_t>(&p->data))
        proto = fmt::format("proto {}", *u);
      else if (const auto* i = std::get_if<std::int64_t>(&p->data))
        proto = fmt::format("proto {}", *i);
    }
    push_version_row(rows, *host, version && version->string() ? *version->string() : "", proto,
                     age_note(device.find("observedAt"), now));
  }
  return rows;
}

std::string version_rows_text(const std::vector<VersionRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    // The widths are minimums: a longer name is not cut but pushes its row to the right.
    std::string line = fmt::format("{:<14} {:<22} {:<9} {}", row.name, row.version, row.proto, row.note);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace plaxon::client

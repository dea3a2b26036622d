// Client repair marker: key, format, back-off and wording of delays.
#include "client/deploy_repair.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/read_file.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {
namespace {

// Ranges are compared directly, so the result doesn't depend on the locale. Taking an unsigned
// char keeps bytes from 0x80 up positive, and they fail every test.
bool key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Length of the UTF-8 sequence a lead byte starts; a stray byte counts as one.
std::size_t utf8_length(unsigned char lead) {
  // The tests run from the highest range down. Bytes from 0xF8 up fall through to the next line
  // and count as one, as do continuation bytes (0x80 to 0xBF), which reach the last return.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view word) {
  // One leading plus is accepted, so "+5" reads as 5, while a lone "+" leaves nothing and is
  // rejected below.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because an unsigned overflow would wrap silently and yield a
    // small, plausible number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string repair_host_key(std::string_view host) {
  std::string key;
  for (std::size_t i = 0; i < host.size();) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (key_char(c)) {
      key.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    key.push_back('_');
    std::size_t step = c < 0x80 ? 1 : utf8_length(c);
    // Only swallow continuation bytes that are really there.
    std::size_t taken = 1;
    while (taken < step && i + taken < host.size() && (static_cast<unsigned char>(host[i + taken]) & 0xC0) == 0x80)
      ++taken;
    i += taken;
  }
  if (key == ".") return "_";
  if (key == "..") return "__";
  return key;
}

std::optional<std::filesystem::path> repair_marker_path(std::string_view host, const paths::Environment& env) {
  const auto key = repair_host_key(host);
  // Joining an empty key would name the "client-repair" directory itself instead of a file in it.
  if (key.empty()) return std::nullopt;
  auto dir = paths::state_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "client-repair" / key;
}

std::string format_repair_marker(const RepairMarker& marker) {
  return fmt::format("{} {} {}", marker.version, marker.attempts, marker.next_try);
}

std::optional<RepairMarker> parse_repair_marker(std::string_view content) {
  std::istringstream in{std::string(content)};
  std::string version, count, when;
  // Words are split on whitespace, so the version must be non-empty and free of spaces to survive
  // a round trip. Anything after the third word is ignored.
  if (!(in >> version >> count >> when)) return std::nullopt;
  const auto attempts = parse_unsigned(count);
  const auto next = parse_unsigned(when);
  // The range check must come before the narrowing cast below, which would otherwise cut a large
  // count down to a small one.
  if (!attempts || !next || *attempts > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return RepairMarker{version, static_cast<std::uint32_t>(*attempts), *next};
}

std::optional<RepairMarker> read_repair_marker(const std::filesystem::path& path) {
  const auto content = read_file(path);
  if (!content || !*content) return std::nullopt;
  return parse_repair_marker(**content);
}

std::uint64_t repair_delay(std::uint32_t attempts) {
  // Attempts 0 and 1 both give shift 0. The cap of 16 keeps the shift defined for huge counts and
  // is well past the point where the ceiling applies: attempt 9 gives 60 << 8 = 15360, attempt 10
  // would give 30720 and is cut to 21600.
  const std::uint32_t shift = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
  return std::min<std::uint64_t>(std::uint64_t{60} << shift, 21600);
}

std::uint64_t record_client_failure(const std::optional<std::filesystem::path>& path, std::string_view version,
                                    std::uint64_t now) {
  std::uint32_t attempts = 1;
  if (path) {
    // The count continues only for the same version; a marker left by another version restarts it
    // at 1. At the maximum it stays put, since wrapping to 0 would reset the back-off.
    if (auto old = read_repair_marker(*path); old && old->version == version)
      attempts = old->attempts == std::numeric_limits<std::uint32_t>::max() ? old->attempts : old->attempts + 1;
  }
  const auto delay = repair_delay(attempts);
  if (!path) return delay;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  (void)paths::write_file_atomic(*path, format_repair_marker({std::string(version), attempts, now + delay}), 0644);
  return delay;
}

void remove_repair_marker(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

std::optional<std::uint64_t> repair_wait(const std::optional<RepairMarker>& marker, std::string_view version,
                                         std::uint64_t now) {
  // An expired marker is ruled out here, so the unsigned subtraction below cannot wrap.
  if (!marker || marker->version != version || marker->next_try <= now) return std::nullopt;
  return marker->next_try - now;
}

std::string format_retry_delay(std::uint64_t seconds) {
  const auto minutes = seconds / 60;
  if (minutes == 0) return "shortly";
  if (minutes == 1) return "a minute";
  // Whole minutes are used up to 5459 s, which prints "90 minutes". From 5460 s the value is
  // rounded to the nearest hour: 91 minutes gives (91 + 30) / 60 = 2 hours.
  if (seconds < 5460) return fmt::format("{} minutes", minutes);
  return fmt::format("{} hours", (minutes + 30) / 60);
}

}  // namespace plaxon::client

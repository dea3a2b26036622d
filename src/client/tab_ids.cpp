/*
 * Converts between UUID texts and their base-32 "tab_" form, and resolves what a user typed to one
 * session. Both forms pass through a 128-bit integer, so conversion is shifting by 4 bits per hex
 * digit or 5 per tab character. match_tab_target tries the readings of a target in a fixed order:
 * full id, id prefix, link, session id, name, session id prefix. tab_target_prefixes walks the
 * same first steps to give texts for narrowing a list, so a change to the order in one has to be
 * made in the other.
 */
#include "client/tab_ids.hpp"

#include <fmt/core.h>
#include <utf8proc.h>

namespace plaxon::client {
namespace {

// A character's position is its 5-bit value: 'a' is 10 and 'z' is 31. The letters i, l, o and u
// are absent, so ids that contain them are rejected.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
using U128 = unsigned __int128;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Accepts exactly 36 characters with dashes at four fixed places, and hex digits in either case.
// The 32 remaining digits fill the 128 bits exactly, so the shift loses nothing.
std::optional<U128> uuid_value(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  U128 value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const auto v = hex_value(text[i]);
    if (!v) return std::nullopt;
    value = (value << 4) | static_cast<U128>(*v);
  }
  return value;
}

// Fills the digits from the right, lowest four bits first; small values keep their leading zeros.
std::string uuid_text(U128 value) {
  std::string hex(32, '0');
  for (int i = 31; i >= 0; --i) {
    hex[static_cast<std::size_t>(i)] = "0123456789abcdef"[static_cast<unsigned>(value & 15)];
    value >>= 4;
  }
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// A full tab id (26 characters after "tab_") as its UUID text.
std::optional<std::string> full_id_uuid(std::string_view id_part) {
  const auto rest = strip_tab_prefix(id_part);
  // 26 characters carry 130 bits, two more than fit. A first character of at most '7' (binary
  // 00111) keeps those two bits zero, so the shifts below can't overflow.
  if (!rest || rest->size() != 26 || (*rest)[0] < '0' || (*rest)[0] > '7') return std::nullopt;
  U128 value = 0;
  for (char c : *rest) {
    const auto v = tab_char_value(c);
    if (!v) return std::nullopt;
    value = (value << 5) | *v;
  }
  return uuid_text(value);
}

std::string unicode_lower(std::string_view s) {
  // The temporary string supplies the terminating NUL that utf8proc needs and lives until the call
  // returns. Text after an embedded NUL is not seen. NFKC case folding also unifies compatibility
  // forms, which is more than lower-casing.
  auto* folded = utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(std::string(s).c_str()));
  // utf8proc returns null for invalid UTF-8; such text gets only its ASCII letters lowered.
  if (!folded) return ascii_lower(s);
  std::string out(reinterpret_cast<char*>(folded));
  // utf8proc allocates the result with malloc, so it is released with free.
  free(folded);
  return out;
}

bool all_ascii_hex(std::string_view s) {
  for (char c : s)
    if (!hex_value(c)) return false;
  return true;
}

bool has_unicode_space(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // An invalid sequence is stepped over one byte at a time, so a space after it is still found.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    const auto cat = utf8proc_category(cp);
    // Tab to carriage return and U+0085 are control characters to Unicode, not separators, and
    // need their own test.
    if (cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP ||
        (cp >= 0x09 && cp <= 0x0D) || cp == 0x85)
      return true;
    p += n;
    left -= n;
  }
  return false;
}

// Demands exactly one match: the search stops with the message at the second hit. Found holds a
// copy of the session, so it doesn't depend on the list afterwards.
template <class Pred>
TabMatch collect(const std::vector<protocol::SessionInfo>& sessions, Pred pred, std::string message) {
  const protocol::SessionInfo* found = nullptr;
  for (const auto& s : sessions) {
    if (!pred(s)) continue;
    if (found) return tab_match::Failed{std::move(message)};
    found = &s;
  }
  if (!found) return tab_match::NoMatch{};
  return tab_match::Found{*found};
}

// The UUID text of the bits a tab id prefix (without "tab_") fixes: whole
// hex digits only, dashes where the UUID text has them.
std::string uuid_text_prefix(std::string_view tab_prefix) {
  // Needs a prefix that parse_tab_id accepted: an empty one would make the bit count wrap, and a
  // character outside the alphabet has no value to dereference.
  U128 value = 0;
  for (char c : tab_prefix) value = (value << 5) | *tab_char_value(c);
  // The first character holds 3 bits, every other 5.
  const std::size_t bits = 5 * tab_prefix.size() - 2;
  value <<= 128 - bits;
  const std::string full = uuid_text(value);
  // Eight characters fix 38 bits, which is 9 whole hex digits; the two left-over bits are dropped.
  // The loop below then returns 10 characters, since it passes the dash after the eighth digit.
  // The result can fit more sessions than the tab prefix does, but not fewer.
  std::size_t digits = bits / 4;
  std::size_t length = 0;
  while (digits > 0) {
    if (full[length] != '-') --digits;
    ++length;
  }
  return full.substr(0, length);
}

}  // namespace

std::optional<std::string> format_tab_id(std::string_view text) {
  auto value = uuid_value(text);
  if (!value) return std::nullopt;
  std::string out = "tab_";
  // Starting at shift 125 leaves 3 bits for the first character; 26 steps of 5 end at shift 0.
  for (int shift = 125; shift >= 0; shift -= 5) out += kAlphabet[static_cast<unsigned>((*value >> shift) & 31)];
  return out;
}

std::string display_tab_id(std::string_view name) {
  if (auto id = format_tab_id(name)) return *id;
  return std::string(name);
}

std::optional<std::string> strip_tab_prefix(std::string_view text) {
  if (text.size() < 4 || !iequals(text.substr(0, 4), "tab_")) return std::nullopt;
  return ascii_lower(text.substr(4));
}

std::optional<std::uint8_t> tab_char_value(char byte) {
  const auto at = kAlphabet.find(ascii_lower(byte));
  if (at == std::string_view::npos || byte == '\0') return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

std::optional<std::string> parse_tab_id(std::string_view text) {
  auto rest = strip_tab_prefix(text);
  if (!rest || rest->size() < 8 || rest->size() > 26) return std::nullopt;
  for (char c : *rest)
    if (!tab_char_value(c)) return std::nullopt;
  if ((*rest)[0] < '0' || (*rest)[0] > '7') return std::nullopt;
  return rest;
}

bool is_tab_link(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(text.substr(0, colon));
  if (!scheme.starts_with("plaxon")) return false;
  // Skips the six letters of "plaxon", so "plaxon-dev" passes and "plaxon2" doesn't.
  for (char c : std::string_view(scheme).substr(6))
    if (c != '-' && (c < 'a' || c > 'z')) return false;
  const std::string rest = ascii_lower(text.substr(colon + 1));
  if (!rest.starts_with("tab_")) return false;
  return !has_unicode_space(std::string_view(rest).substr(4));
}

std::optional<std::string> tab_id_from_link(std::string_view text, std::string_view scheme) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !iequals(text.substr(0, colon), scheme)) return std::nullopt;
  auto rest = text.substr(colon + 1);
  // Without a '?' find returns npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('?'));
  if (rest.size() < 4 || !iequals(rest.substr(0, 4), "tab_")) return std::nullopt;
  return std::string(rest);
}

std::string tab_link(std::string_view scheme, std::string_view tab_id) { return fmt::format("{}:{}", scheme, tab_id); }

TabMatch match_tab_target(const std::vector<protocol::SessionInfo>& sessions, std::string_view target,
                          std::string_view scheme) {
  // A link of another scheme stays whole here; its colon makes both id readings fail, and the link
  // test below ends the search before names are tried.
  const std::string id_part = tab_id_from_link(target, scheme).value_or(std::string(target));
  if (auto uuid = full_id_uuid(id_part))
    return collect(
        sessions, [&](const auto& s) { return iequals(s.name, *uuid); },
        fmt::format("more than one terminal holds tab '{}'", target));
  // Text that reads as an id prefix is settled here even when nothing matches; it is not tried as
  // a name.
  if (auto prefix = parse_tab_id(id_part))
    return collect(
        sessions,
        [&](const auto& s) {
          const auto id = format_tab_id(s.name);
          return id && std::string_view(*id).substr(4).starts_with(*prefix);
        },
        fmt::format("'{}' matches more than one tab; use a longer id", target));
  if (is_tab_link(target)) return tab_match::NoMatch{};
  // An exact session id wins over another session whose name is the same text.
  for (const auto& s : sessions)
    if (s.id == target) return tab_match::Found{s};
  auto by_name = collect(
      sessions, [&](const auto& s) { return s.name == target; },
      fmt::format("more than one tab is named '{}'; use its id", target));
  // An ambiguous name is returned as a failure too, rather than being read again as an id prefix.
  if (!std::holds_alternative<tab_match::NoMatch>(by_name)) return by_name;
  const std::string lowered = unicode_lower(target);
  // "deadbeef" is long enough to be an id prefix, while "cafe" is not and gives no match.
  if (lowered.size() >= 8 && all_ascii_hex(lowered))
    return collect(
        sessions, [&](const auto& s) { return unicode_lower(s.id).starts_with(lowered); },
        fmt::format("'{}' matches more than one tab; use a longer id", target));
  return tab_match::NoMatch{};
}

std::vector<std::string> tab_target_prefixes(std::string_view target, std::string_view scheme) {
  using Prefixes = std::vector<std::string>;
  const std::string id_part = tab_id_from_link(target, scheme).value_or(std::string(target));
  if (auto uuid = full_id_uuid(id_part)) return Prefixes{*uuid};
  if (auto prefix = parse_tab_id(id_part)) return Prefixes{uuid_text_prefix(*prefix)};
  if (is_tab_link(target)) return Prefixes{};
  // The text as typed serves exact ids and names, and the folded one serves id prefixes:
  // "DEADBEEF" yields itself and "deadbeef".
  Prefixes prefixes{std::string(target)};
  // An id prefix is compared folded.
  if (std::string lowered = unicode_lower(target); lowered != target) prefixes.push_back(std::move(lowered));
  return prefixes;
}

}  // namespace plaxon::client

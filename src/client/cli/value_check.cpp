/*
 * Decides whether a typed value fits its argument's kind, and converts text to numbers.
 * check_value picks the test by kind and discards the converted number; it relies on the same
 * parse functions that produce the typed value, so a text that passes the check also converts.
 * Failures travel as return values, an optional or an expected. The small helpers test characters
 * by hand, which keeps the accepted forms narrower than std::from_chars alone would.
 */
#include "client/cli/value_check.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include "base/utf8.hpp"

namespace plaxon::client {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Folds only `a`, so `b` must already be lower case: "INF" matches "inf", but a capital letter in
// `b` would never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// digits [ "." digits* ] | "." digits, then an optional exponent.
bool decimal_literal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // all_digits is false for an empty rest, so "1e" and "1e+" are refused while "1e5" passes.
    if (!all_digits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

}  // namespace

bool valid_utf8(std::string_view text) { return utf8::valid(text); }

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One leading '+' is allowed: "+5" gives 5. A lone "+" leaves nothing and "++5" leaves "+5", and
  // both fail as invalid digits.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (!all_digits(digits)) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars leaves `value` at 0, which would pass the `max` test, so the error code
  // must be looked at too. For UInt32, 4294967296 fits 64 bits and fails on `max`.
  if (ec == std::errc::result_out_of_range || value > max)
    return std::unexpected("number too large to fit in target type");
  return value;
}

std::optional<std::uint64_t> parse_millis(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<double> parse_ratio(std::string_view text) {
  // No sign, exponent or bare point gets through: 0.25 and 0.0 pass, while .5, 0. and 1.0 do not.
  if (!text.starts_with("0.") || !all_digits(text.substr(2))) return std::nullopt;
  return parse_number(text);
}

std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // The sign comes off first because from_chars refuses a leading '+'. It is applied again on
  // return, so "-inf" works too, and a second sign fails in decimal_literal.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (iequals(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!decimal_literal(body)) return std::nullopt;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::expected<void, ValueFailure> check_value(const ArgDef& arg, std::string_view value) {
  using K = ValueFailure::Kind;
  // Paths are exempt because a Unix file name may hold bytes that are not UTF-8. The test precedes
  // the switch, so a number with bad bytes reports InvalidUtf8 and not Invalid.
  if (arg.kind != ValueKind::Path && !valid_utf8(value)) return std::unexpected(ValueFailure{K::InvalidUtf8, {}});
  switch (arg.kind) {
    case ValueKind::Flag:
    case ValueKind::Text:
    case ValueKind::Path:
      return {};
    case ValueKind::Words:
      for (const auto& w : arg.words)
        if (w == value) return {};
      return std::unexpected(ValueFailure{K::NotAWord, {}});
    case ValueKind::UInt64:
    case ValueKind::UInt32: {
      std::uint64_t max = arg.kind == ValueKind::UInt32 ? std::numeric_limits<std::uint32_t>::max()
                                                        : std::numeric_limits<std::uint64_t>::max();
      auto n = parse_unsigned(value, max);
      if (!n) return std::unexpected(ValueFailure{K::Invalid, n.error()});
      return {};
    }
    case ValueKind::Number:
      if (!parse_number(value)) return std::unexpected(ValueFailure{K::Invalid, "invalid float literal"});
      return {};
    case ValueKind::Millis:
      if (!parse_millis(value)) return std::unexpected(ValueFailure{K::Invalid, std::string(kMillisReason)});
      return {};
    case ValueKind::Ratio:
      if (!parse_ratio(value)) return std::unexpected(ValueFailure{K::Invalid, std::string(kRatioReason)});
      return {};
  }
  return {};
}

}  // namespace plaxon::client

// Value checks of the command line: each kind of value is checked while the
// line is parsed, and the same functions convert the checked text into the
// typed field of a record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/cli/command.hpp"

namespace plaxon::client {

/// Why a value was refused.
struct ValueFailure {
  enum class Kind { InvalidUtf8, NotAWord, Invalid } kind;
  std::string reason;  // Invalid: the text after "for '<arg>': "
};

/// Checks one value of `arg` as typed on the command line.
std::expected<void, ValueFailure> check_value(const ArgDef& arg, std::string_view value);

bool valid_utf8(std::string_view text);

/// Digits with an optional leading '+', at most `max`; the failure is the
/// standard reason for an invalid number.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);
/// Non-empty ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_millis(std::string_view text);
/// "0." followed by one or more digits.
std::optional<double> parse_ratio(std::string_view text);
/// A decimal floating-point number (fraction, exponent, inf and nan words).
std::optional<double> parse_number(std::string_view text);

inline constexpr std::string_view kMillisReason = "whole milliseconds, digits only";
inline constexpr std::string_view kRatioReason = "a number between 0 and 1, e.g. 0.25";

}  // namespace plaxon::client

/*
 * Builds the members of a JSON request as comma-separated text and reads string members back from
 * parsed JSON. The wait and placement helpers append to the caller's line through
 * push_request_field, which keeps the commas right.
 */
#include "client/app_fields.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "client/app_socket.hpp"

namespace plaxon::client {

// The member is added verbatim, so it must already be valid, escaped JSON. An empty line gets no
// comma.
void push_request_field(std::string& line, std::string_view member) {
  if (!line.empty()) line += ',';
  line += member;
}

// A timeout alone also implies waiting. Unless cli_timeout_set() holds, the reply limit is moved
// beyond the wait: a timeout of 90000 ms gives 90 + 30 = 120 seconds, no timeout gives 330.
// Otherwise reply_limit_secs is left as it was.
void app_wait_fields(std::string& line, const Wait& wait, std::uint64_t& reply_limit_secs) {
  if (!wait.wait && !wait.timeout) return;
  push_request_field(line, "\"wait\":true");
  if (wait.timeout) push_request_field(line, fmt::format("\"timeout_ms\":{}", *wait.timeout));
  if (cli_timeout_set()) return;
  reply_limit_secs = wait.timeout ? *wait.timeout / 1000 + 30 : 330;
}

void app_placement_fields(std::string& line, const Placement& placement) {
  if (placement.direction) push_request_field(line, fmt::format("\"direction\":\"{}\"", word_of(*placement.direction)));
  if (placement.ratio) push_request_field(line, fmt::format("\"ratio\":{}", plain_decimal(*placement.ratio)));
}

// Rewrites exponent notation as plain digits by moving the decimal point, so no digit of the
// shortest form is lost.
std::string plain_decimal(double value) {
  std::string s = fmt::format("{}", value);  // shortest round trip
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  const int exponent = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  int point = 0;  // digits before the point
  for (char c : mantissa) {
    if (c == '.')
      point = static_cast<int>(digits.size());
    else
      digits += c;
  }
  if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  // For 1e-07 the point moves from 1 to -6, giving "0." with six zeros and "1"; for 1.5e+20 it
  // moves from 1 to 21, so "15" gains 19 zeros.
  point += exponent;
  std::string out;
  if (point <= 0)
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else if (point >= static_cast<int>(digits.size()))
    out = digits + std::string(point - digits.size(), '0');
  else
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  return negative ? "-" + out : out;
}

std::optional<std::string> json_str_field(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto* member = value.find(name);
  // Missing, non-string and empty members all give none, so callers cannot tell them apart.
  if (!member || !member->string() || member->string()->empty()) return std::nullopt;
  return *member->string();
}

}  // namespace plaxon::client

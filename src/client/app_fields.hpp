// Optional members of app requests that several verbs share, and reading
// string members of the app's JSON replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/cli/records.hpp"
#include "json/value.hpp"

namespace plaxon::client {

/// Appends `member` to the request's members, after a comma when not empty.
void push_request_field(std::string& line, std::string_view member);

/// "wait":true and "timeout_ms" for a wait or a timeout; unless
/// `PLAXON_CLI_TIMEOUT` is set, the reply limit becomes the timeout in
/// seconds plus 30, or 330 for a wait without a timeout.
void app_wait_fields(std::string& line, const Wait& wait, std::uint64_t& reply_limit_secs);

/// "direction" and "ratio" when given.
void app_placement_fields(std::string& line, const Placement& placement);

/// The shortest decimal text that reads back as `value`, never with an
/// exponent, without a fraction when whole ("1", "0.25", "0.00001").
std::string plain_decimal(double value);

/// The member's string when the value is an object and the member a
/// non-empty string.
std::optional<std::string> json_str_field(const json::Value& value, std::string_view name);

}  // namespace plaxon::client

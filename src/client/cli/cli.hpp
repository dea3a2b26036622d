// The client's command line in one call: argv in, the root record `Cli` out,
// or the text and exit status with which the program ends (help, version,
// usage errors). The dispatcher acts on the result.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/cli/parser.hpp"
#include "client/cli/records.hpp"

namespace plaxon::client {

/// Parses the process arguments (argv[0] is the program as started).
/// `version` is the product version, a space and the channel's name in
/// parentheses; it makes -V/--version exist.
std::expected<Cli, ParseExit> parse_cli(std::span<const std::string> argv, std::optional<std::string> version);

/// The usage failure for a first word that names no verb, with the nearest
/// visible verb as a suggestion when one is close enough.
ParseExit suggest_unknown_verb(std::string_view program, std::string_view word);

/// Levenshtein distance counted in characters (code points).
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace plaxon::client

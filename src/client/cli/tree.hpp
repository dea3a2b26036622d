// The client's command tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/cli/command.hpp"

namespace plaxon::client {

/// The root command "plaxon" with every verb. `version` (the product version,
/// a space and the channel's name in parentheses) makes -V/--version exist.
/// `only_verb`: the root with that verb alone (none when empty), for a line
/// whose parse meets no other verb.
CommandDef build_root_command(std::optional<std::string> version = std::nullopt,
                              std::optional<std::string_view> only_verb = std::nullopt);

/// Adds the verbs to `root` in declaration order (or the verb `only_verb`
/// alone) and lets the root keep a first word that names no verb.
CommandDef& build_command_tree(CommandDef& root, std::optional<std::string_view> only_verb = std::nullopt);

}  // namespace plaxon::client

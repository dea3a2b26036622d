// The client's command tree.
#pragma once

#include <optional>
#include <string>

#include "client/cli/command.hpp"

namespace plaxon::client {

/// The root command "plaxon" with every verb. `version` (the product version,
/// a space and the channel's name in parentheses) makes -V/--version exist.
CommandDef build_root_command(std::optional<std::string> version = std::nullopt);

/// Adds the verbs to `root` in declaration order and lets the root keep a
/// first word that names no verb.
CommandDef& build_command_tree(CommandDef& root);

}  // namespace plaxon::client

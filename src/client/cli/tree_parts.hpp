// Builders of the parts of the command tree, one file per verb group.
#pragma once

#include "client/cli/command.hpp"

namespace plaxon::client::tree {

// Shared option groups, added in the order of their fields.
void add_output(CommandDef& command);
void add_wait(CommandDef& command);
void add_placement(CommandDef& command);
void add_sim_device(CommandDef& command);
void add_create_args(CommandDef& command);
void add_attach_args(CommandDef& command);

CommandDef build_tab_command();
CommandDef build_sim_command();
CommandDef build_server_command();

CommandDef build_open_command();
CommandDef build_view_command();
CommandDef build_notify_command();
CommandDef build_agent_command();
CommandDef build_skill_command();
CommandDef build_pair_command();
CommandDef build_update_command();
CommandDef build_stdio_command();
CommandDef build_version_command();
CommandDef build_whoami_command();
CommandDef build_completion_command();

inline constexpr const char* kJsonHelp = "Print the reply as JSON";

}  // namespace plaxon::client::tree

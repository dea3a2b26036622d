// The wire record of one probed agent, built from a catalogue entry.
#pragma once

#include "agent/machine/presence.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::agent {

/// The entry's id and command, and whether the agent is installed
/// (agent_is_present with the request's command overrides).
protocol::AgentPresence agent_presence(const AgentEntry& entry, const CommandOverrides& commands,
                                       LoginShell& shell = process_login_shell());

}  // namespace plaxon::agent

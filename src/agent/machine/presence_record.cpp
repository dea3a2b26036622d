/*
 * Reports the entry's own command, even when an override decided the presence result.
 */
#include "agent/machine/presence_record.hpp"

namespace plaxon::agent {

protocol::AgentPresence agent_presence(const AgentEntry& entry, const CommandOverrides& commands, LoginShell& shell) {
  return protocol::AgentPresence{entry.id, entry.command, agent_is_present(entry, commands, shell)};
}

}  // namespace plaxon::agent

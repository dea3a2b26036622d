// The two agent requests the daemon serves: which agents of the catalogue
// are installed here (probe), and wiring them up or taking that out again
// (install). Both load the catalogue and ask the login shell afresh, block
// on file work, and run on a worker thread. Each hook kind has its own file:
// json_hooks, toml_hooks, plugin_hooks; the skill is skills.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/install/result.hpp"
#include "agent/install/skills.hpp"
#include "agent/machine/presence.hpp"
#include "agent/manifest/catalog.hpp"
#include "protocol/control_words.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::agent {

struct ProbeRequest {
  std::optional<std::vector<std::string>> agents;
  CommandOverrides commands;
};

struct InstallRequest {
  std::optional<std::vector<std::string>> agents;
  CommandOverrides commands;
  protocol::Reporter reporter = protocol::Reporter::device;
  protocol::HookAction hooks = protocol::HookAction::leave;
  protocol::HookAction skills = protocol::HookAction::leave;
};

struct InstallOutcome {
  /// Hook results in catalogue order, then skill results.
  std::vector<InstallResult> results;
  /// Ids of every catalogue agent found installed, in byte order.
  std::vector<std::string> present;
};

/// No list selects every entry; a list selects the entries it names, still
/// in catalogue order.
std::vector<const AgentEntry*> select_entries(const AgentCatalog& catalog,
                                              const std::optional<std::vector<std::string>>& ids);

std::vector<protocol::AgentPresence> probe_agents(const AgentCatalog& catalog, const ProbeRequest& request,
                                                  LoginShell& shell);
InstallOutcome install_agents(const AgentCatalog& catalog, const InstallRequest& request,
                              const InstallContext& context);

/// One entry's hooks by their kind; none when the agent is not present or
/// has no hooks (hooks without events are removed instead).
std::optional<InstallResult> install_agent_hooks(const AgentEntry& entry, const PresentSet& present,
                                                 const InstallContext& context);
void uninstall_agent_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context);

/// Clear the login-shell cache, load the catalogue, then probe or install.
std::vector<protocol::AgentPresence> probe_agents_task(const ProbeRequest& request);
InstallOutcome install_agents_task(const InstallRequest& request, std::string cli);

/// The client command that hooks run, given this process's executable:
/// the executable itself unless its file name starts with "plaxond" (or its
/// path is not UTF-8); else "plaxon" or "plaxon-dev" beside it, whichever is
/// first a regular file with an execute bit; else ~/.local/bin/plaxon (the
/// password database's home when HOME is empty), else "plaxon".
std::string hook_client_command(const std::optional<std::filesystem::path>& exe);
/// The same for the running executable (/proc/self/exe).
std::string hook_client_command();

}  // namespace plaxon::agent

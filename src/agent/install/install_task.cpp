/*
 * Carries out probe and install requests against the agent catalogue. The two task functions clear
 * the login-shell cache, load the catalogue and pass both on to probe_agents or install_agents.
 * Installing first works out which agents are present, then handles hooks, then skills, and
 * gathers the results in that order. Hook work is sent to a per-kind installer or uninstaller by
 * the entry's hook kind. hook_client_command picks the path of the client for hooks to call.
 */
#include "agent/install/install_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "agent/install/json_hooks.hpp"
#include "agent/install/owned_files.hpp"
#include "agent/install/plugin_hooks.hpp"
#include "agent/install/toml_hooks.hpp"
#include "agent/manifest/home.hpp"
#include "base/utf8.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
using protocol::HookAction;

namespace {

PresentSet present_ids(const AgentCatalog& catalog, const CommandOverrides& commands, LoginShell& shell) {
  PresentSet present;
  for (const AgentEntry& entry : catalog.entries)
    if (agent_is_present(entry, commands, shell)) present.insert(entry.id);
  return present;
}

void remove_all_hooks(const AgentCatalog& catalog, const InstallContext& context) {
  // Entries with equal hooks share one removal. A built-in agent left unchanged by the user sits
  // in both lists, so its second visit stops here. The pointers refer into the catalogue, which
  // must outlive this list.
  std::vector<const AgentHooks*> handled;
  auto remove_for = [&](const AgentEntry& entry) {
    if (!entry.hooks) return;
    for (const AgentHooks* done : handled)
      if (*done == *entry.hooks) return;
    handled.push_back(&*entry.hooks);
    uninstall_agent_hooks(entry, *entry.hooks, context);
  };
  // The built-in list is walked as well, so hooks that a user manifest has since changed or
  // dropped are still taken out.
  for (const AgentEntry& entry : catalog.built_in) remove_for(entry);
  for (const AgentEntry& entry : catalog.entries) remove_for(entry);
}

// A user manifest that changed or dropped a built-in agent's hooks takes
// out what the built-in hooks had installed.
void remove_replaced_builtin_hooks(const AgentCatalog& catalog, const InstallContext& context) {
  for (const AgentEntry& builtin : catalog.built_in) {
    if (!builtin.hooks) continue;
    auto user = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                             [&](const AgentEntry& e) { return e.id == builtin.id; });
    // Only identical hooks are kept. An entry that is gone, has no hooks or differs in any
    // compared field falls through to the uninstall.
    if (user != catalog.entries.end() && user->hooks && *user->hooks == *builtin.hooks) continue;
    uninstall_agent_hooks(builtin, *builtin.hooks, context);
  }
}

bool is_utf8_path(const fs::path& path) { return utf8::valid(path.native()); }

}  // namespace

std::vector<const AgentEntry*> select_entries(const AgentCatalog& catalog,
                                              const std::optional<std::vector<std::string>>& ids) {
  std::vector<const AgentEntry*> selected;
  // An empty list selects nothing, unlike no list at all. Unknown ids are ignored and a repeated
  // id selects its entry once. The returned pointers are valid only as long as the catalogue.
  for (const AgentEntry& entry : catalog.entries)
    if (!ids || std::find(ids->begin(), ids->end(), entry.id) != ids->end()) selected.push_back(&entry);
  return selected;
}

std::vector<protocol::AgentPresence> probe_agents(const AgentCatalog& catalog, const ProbeRequest& request,
                                                  LoginShell& shell) {
  std::vector<protocol::AgentPresence> out;
  for (const AgentEntry* entry : select_entries(catalog, request.agents))
    out.push_back({entry->id, entry->command, agent_is_present(*entry, request.commands, shell)});
  return out;
}

std::optional<InstallResult> install_agent_hooks(const AgentEntry& entry, const PresentSet& present,
                                                 const InstallContext& context) {
  if (!entry.hooks || !present.contains(entry.id)) return std::nullopt;
  // Hooks declared without events act as a removal, and no result is reported for them.
  if (entry.hooks->events.empty()) {
    uninstall_agent_hooks(entry, *entry.hooks, context);
    return std::nullopt;
  }
  switch (entry.hooks->kind) {
    case HookKind::json:
      return install_json_hooks(entry, context);
    case HookKind::toml:
      return install_toml_hooks(entry, context);
    case HookKind::plugin:
      return install_plugin_hooks(entry, context);
    case HookKind::scripts:
      return install_script_hooks(entry, context);
  }
  return std::nullopt;
}

void uninstall_agent_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context) {
  switch (hooks.kind) {
    case HookKind::json:
      uninstall_json_hooks(entry, hooks, context);
      break;
    case HookKind::toml:
      uninstall_toml_hooks(entry, hooks, context);
      break;
    case HookKind::plugin:
      uninstall_plugin_hooks(entry, hooks, context);
      break;
    case HookKind::scripts:
      uninstall_script_hooks(entry, hooks, context);
      break;
  }
}

InstallOutcome install_agents(const AgentCatalog& catalog, const InstallRequest& request,
                              const InstallContext& context) {
  InstallOutcome outcome;
  // Presence is worked out for the whole catalogue whatever the request selects or does, because
  // the outcome reports it even when hooks and skills are left alone.
  const PresentSet present = present_ids(catalog, request.commands, *context.shell);
  const auto selected = select_entries(catalog, request.agents);
  if (request.hooks == HookAction::remove) {
    // Removal ignores the selection and presence, so hooks of an agent that has since been
    // uninstalled go too.
    remove_all_hooks(catalog, context);
  } else if (request.hooks == HookAction::install) {
    // This must come before the installs: run afterwards, it could take out what a changed entry
    // had just written to the same place. It covers every built-in agent, not just the selected
    // ones.
    remove_replaced_builtin_hooks(catalog, context);
    for (const AgentEntry* entry : selected)
      if (auto result = install_agent_hooks(*entry, present, context)) outcome.results.push_back(std::move(*result));
  }
  std::vector<InstallResult> skills;
  if (request.skills == HookAction::install)
    skills = install_skills(selected, present, request.reporter, context);
  else if (request.skills == HookAction::remove)
    skills = remove_skills(catalog, context);
  std::move(skills.begin(), skills.end(), std::back_inserter(outcome.results));
  outcome.present.assign(present.begin(), present.end());  // std::less<> orders by bytes
  return outcome;
}

std::vector<protocol::AgentPresence> probe_agents_task(const ProbeRequest& request) {
  clear_login_shell_cache();
  const AgentCatalog catalog = load_agent_manifests();
  return probe_agents(catalog, request, process_login_shell());
}

InstallOutcome install_agents_task(const InstallRequest& request, std::string cli) {
  // One install at a time: each reads what the one before it wrote.
  static std::mutex installing;
  // Held until the return, so loading the catalogue and all file work fall inside the lock. Probes
  // do not take it.
  std::lock_guard lock(installing);
  clear_login_shell_cache();
  const AgentCatalog catalog = load_agent_manifests();
  InstallContext context{std::move(cli), &process_login_shell(), log_install_line};
  return install_agents(catalog, request, context);
}

std::string hook_client_command(const std::optional<fs::path>& exe) {
  if (exe) {
    // "plaxon-dev" passes this test, since its seventh character is "-" and not "d".
    // "/opt/bin/plaxond" fails it, and the search moves on to "/opt/bin/plaxon", then
    // "/opt/bin/plaxon-dev".
    if (!exe->filename().string().starts_with("plaxond") && is_utf8_path(*exe)) return exe->string();
    if (exe->has_parent_path()) {
      for (const char* name : {"plaxon", "plaxon-dev"}) {
        const fs::path sibling = exe->parent_path() / name;
        if (is_executable_file(sibling) && is_utf8_path(sibling)) return sibling.string();
      }
    }
  }
  // This path is returned without checking that a file exists there.
  if (auto home = home_dir()) return (*home / ".local/bin/plaxon").string();
  return "plaxon";
}

std::string hook_client_command() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A failed readlink becomes "no executable", which skips the sibling search and goes straight to
  // the home directory.
  return hook_client_command(ec ? std::nullopt : std::optional<fs::path>(std::move(exe)));
}

}  // namespace plaxon::agent

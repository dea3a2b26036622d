// Hooks that live as files of their own in a directory: the status plugin
// of OpenCode, Pi and Amp, and one executable script per event for Cline.
// The installer writes only files that are new, its own or identical, and
// removes only files whose text it recognises as its own.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "agent/install/result.hpp"

namespace plaxon::agent {

/// A name that may become a file of its own in a hook directory: not
/// empty, not "." or "..", and without "/" or NUL.
bool is_safe_file_name(std::string_view name);

InstallResult install_plugin_hooks(const AgentEntry& entry, const InstallContext& context);
InstallResult install_script_hooks(const AgentEntry& entry, const InstallContext& context);
void uninstall_plugin_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context);
void uninstall_script_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context);
/// Removes the installer's own files of `dir` whose names are not kept.
void clean_script_dir(const std::filesystem::path& dir, const std::set<std::string, std::less<>>& keep,
                      const LogSink& log);

}  // namespace plaxon::agent

// Home-relative paths of agent manifests ("~/..."), resolved against the
// home directory, the XDG overrides and an agent's configuration-home
// variable. Values come from the login shell's environment (login_shell.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/machine/login_shell.hpp"
#include "agent/manifest/entry.hpp"

namespace plaxon::agent {

/// "~" → home; "~/.config[/…]" and "~/.local/share[/…]" → XDG_CONFIG_HOME
/// and XDG_DATA_HOME when the login shell has them; other "~/…" → home joined
/// with the rest; anything else, or no home, unchanged.
std::string expand_home_path(std::string_view path, const std::optional<std::filesystem::path>& home,
                             LoginShell& shell = process_login_shell());

/// A hook file, hook directory or skills directory of `entry`, moved into
/// the directory named by the entry's configuration-home variable when that
/// is set; fails when the variable names more than one directory.
std::expected<std::string, std::string> resolve_config_path(const AgentEntry& entry, std::string_view path,
                                                            LoginShell& shell = process_login_shell());

}  // namespace plaxon::agent

// Status hooks in an agent's TOML configuration (Kimi): the installer owns
// one block fenced by two marker lines, always kept at the end of the file,
// and never parses the user's part of the file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/install/result.hpp"

namespace plaxon::agent {

inline constexpr std::string_view kTomlBegin = "# >>> plaxon agent-status hooks (managed — do not edit) >>>";
inline constexpr std::string_view kTomlEnd = "# <<< plaxon agent-status hooks <<<";

/// The text before the first begin marker and after the first end marker
/// that follows it; unchanged when either is missing.
std::string strip_managed_block(std::string_view text);
/// Carriage returns and line feeds removed at both ends.
std::string_view trim_line_breaks(std::string_view text);
/// The user's text, an empty line, the block and a line feed.
std::string merge_managed_block(const std::optional<std::string>& current, std::string_view block);

/// A TOML basic string: JSON escapes, and DEL escaped too.
std::string toml_string(std::string_view text);
/// The block for these hooks; fails when the command cannot stand in a
/// TOML literal string (it holds ''' or a control character).
std::expected<std::string, std::string> managed_block(const AgentHooks& hooks, std::string_view cli);

InstallResult install_toml_hooks(const AgentEntry& entry, const InstallContext& context);
void remove_toml_hooks(const std::filesystem::path& path, const LogSink& log);
void uninstall_toml_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context);

}  // namespace plaxon::agent

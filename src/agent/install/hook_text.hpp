// The texts every installed hook is made of: the `agent report` command
// line, the marks by which the installer knows its own hooks (and another
// tool's), and the quoting that puts a path into shell or script source.
// Sibling files: owned_files.hpp (how hook files are read and written).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/manifest/entry.hpp"
#include "agent/manifest/text.hpp"  // escape_single_quotes

namespace plaxon::agent {

inline constexpr std::string_view kReportVerb = "agent report";
inline constexpr std::string_view kSocketMarker = "agent-status.sock";
inline constexpr std::string_view kOlderHookForm = R"(set-status "$PLAXOND_SESSION_ID")";
inline constexpr int kHookVersion = 1;

/// What a JSON hook may add to its command (TOML hooks, plugins and hook
/// scripts pass none).
struct HookOptions {
  bool captures_transcript = false;
  std::optional<std::string> conversation, tool, prompt_title;
};

/// The options of an entry's hooks.
HookOptions hook_options(const AgentHooks& hooks);

/// 'cli' agent report STATE [flags] then the dialect's tail and the tag
/// "# plaxon-hooks v1". Option texts are field names and stay unquoted.
std::string build_hook_command(std::string_view state, const HookOptions& options, HookDialect dialect,
                               std::string_view cli);

/// Holds "agent report", the socket marker or the older set-status form.
bool is_own_hook_text(std::string_view text);
/// Holds the environment names another agent-hosting tool's hooks carry.
bool mentions_other_tool(std::string_view text);

/// The text in single quotes, inner quotes escaped.
std::string shell_quote(std::string_view text);
/// A double-quoted string literal for generated JS/TS source ("/" as "\/").
std::string script_string(std::string_view text);

}  // namespace plaxon::agent

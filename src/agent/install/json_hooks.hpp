// Status hooks merged into an agent's JSON settings file (Claude Code,
// Droid, Qwen, Cursor, Copilot, Grok): one entry per event under "hooks",
// recognised later by its command text. Every install first strips what an
// earlier run wrote, so installing is idempotent and follows the manifest.
// A file that is not one valid JSON object is never rewritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent/install/result.hpp"
#include "json/value.hpp"

namespace plaxon::agent {

struct NoSettings {
  std::optional<std::string> text;  // "" for an empty file
};
struct Settings {
  json::Value document;  // an object
  std::string text;
};
struct UnparseableSettings {};
using SettingsRead = std::variant<NoSettings, Settings, UnparseableSettings>;

/// Missing or empty: no document. Unreadable, not UTF-8, not exactly one
/// JSON object, or an object with a repeated key anywhere: unparseable.
SettingsRead read_json_settings(const std::filesystem::path& path);

InstallResult install_json_hooks(const AgentEntry& entry, const InstallContext& context);
/// Strips the installer's entries; deletes the file when that leaves an
/// empty object and `delete_when_empty` is set.
void remove_json_hooks(const std::filesystem::path& path, bool delete_when_empty, const LogSink& log);
/// The removal of one JSON hook configuration (and its legacy file).
void uninstall_json_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context);

}  // namespace plaxon::agent

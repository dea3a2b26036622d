// A validated, normalised agent manifest: what the catalogue holds and what
// every reader of the catalogue (machine probe, installers, session status)
// uses. Built only by validate_agent_manifest (validate.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plaxon::agent {

inline constexpr std::int64_t DEFAULT_AGENT_ORDER = 1000000;

enum class IconKind { vector, asset, path, symbol, none };

struct AgentIcon {
  IconKind kind = IconKind::none;
  std::string name;  // lower-cased for vector; empty for none
  bool operator==(const AgentIcon&) const = default;
};

enum class HookKind { json, toml, plugin, scripts };
enum class HookDialect { claude, cursor, copilot, kimi, opencode, pi, amp, cline };

struct HookEvent {
  std::string on;
  std::string state;  // "working", "attention", "done" or "idle"
  std::optional<std::string> matcher;
  bool operator==(const HookEvent&) const = default;
};

struct AgentHooks {
  std::vector<HookEvent> events;
  std::optional<std::string> file, dir, conversation, tool, prompt_title;
  bool captures_transcript = false;
  HookKind kind = HookKind::json;
  HookDialect dialect = HookDialect::claude;
  bool operator==(const AgentHooks&) const = default;
};

/// Present only when at least one list is non-empty.
struct StatusPatterns {
  std::vector<std::string> working, attention;
  bool operator==(const StatusPatterns&) const = default;
};

struct ConfigHome {
  std::string env, path;  // trimmed; path begins with "~/"
  bool operator==(const ConfigHome&) const = default;
};

enum class StoreKind { dir, file };

struct SessionStore {
  std::string root;
  StoreKind kind = StoreKind::file;
  std::string pattern;  // contains "{id}"
  std::optional<std::string> transcript_name;
  bool operator==(const SessionStore&) const = default;
};

enum class DiscoverFormat { jsonl, json };

struct SessionDiscovery {
  std::string root, id, cwd;
  DiscoverFormat format = DiscoverFormat::jsonl;
  bool operator==(const SessionDiscovery&) const = default;
};

/// `create` and `discover` are never both present.
struct ResumeRecipe {
  std::optional<std::string> create, resume;
  std::optional<SessionStore> store;
  std::optional<SessionDiscovery> discover;
  std::optional<std::string> seed;  // only "session-file"
  bool operator==(const ResumeRecipe&) const = default;
};

struct AgentEntry {
  AgentIcon icon;
  std::string id, name, wire;
  std::optional<std::string> command, permission_bypass_flag;
  std::optional<ResumeRecipe> resume;
  std::optional<std::string> tint, install_url;
  std::optional<StatusPatterns> status, title_status;
  std::optional<AgentHooks> hooks;
  std::optional<std::string> skills_dir;
  std::optional<ConfigHome> config_home;
  std::int64_t order = DEFAULT_AGENT_ORDER;
  bool progress_status = false;
  bool operator==(const AgentEntry&) const = default;
};

}  // namespace plaxon::agent

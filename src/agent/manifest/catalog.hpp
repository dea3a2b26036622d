// The agent catalogue: the built-in manifests merged with the user's
// manifest files ("*.json" in ~/.plaxon<channel>/config/agents). Loading never
// fails as a whole; a manifest that cannot be read, parsed or validated is
// logged and left out.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/manifest/entry.hpp"
#include "agent/manifest/log.hpp"

namespace plaxon::agent {

/// Both lists sorted by (order, id in byte order); `entries` holds one entry
/// per id, a user manifest replacing the built-in with the same id.
struct AgentCatalog {
  std::vector<AgentEntry> entries;
  std::vector<AgentEntry> built_in;
};

/// Largest user manifest file read; bigger files are reported and skipped.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

/// Parses and validates one manifest text: the entry, or the parse error or
/// first validation message.
std::expected<AgentEntry, std::string> read_agent_manifest(std::string_view text);

/// Built-ins plus the manifests of `dir` (none when absent or unlistable).
AgentCatalog load_agent_manifests(const std::optional<std::filesystem::path>& dir, const LogSink& log);
/// The same with the user's manifest directory and the daemon's log.
/// Blocks on file reads.
AgentCatalog load_agent_manifests();

/// The process-wide catalogue, loaded once on first use, then fixed.
const AgentCatalog& shared_agent_catalog();

/// A session's entry: the one with exactly `agent_id`; otherwise (no id, or
/// an unknown one) the first whose command has the same file name as the
/// foreground executable; none when neither finds one.
const AgentEntry* find_session_agent(const AgentCatalog& catalog, std::optional<std::string_view> agent_id,
                                     std::optional<std::string_view> foreground_exe);

/// True when a file name has the extension "json" in any ASCII case
/// (".json" alone has none).
bool has_json_extension(std::string_view file_name);

}  // namespace plaxon::agent

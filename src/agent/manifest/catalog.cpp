// User manifest files are opened without blocking and read only when they
// are regular files no larger than kMaxManifestBytes: a FIFO or device named
// "*.json" in the manifest directory must not hang the loading worker.
#include "agent/manifest/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "agent/manifest/builtin.hpp"
#include "agent/manifest/home.hpp"
#include "agent/manifest/manifest.hpp"
#include "agent/manifest/text.hpp"
#include "agent/manifest/validate.hpp"
#include "base/read_file.hpp"
#include "proc/fd.hpp"

namespace plaxon::agent {
namespace {

// The result has two layers: an error when reading failed, and an empty optional when there is no
// file, for instance one deleted after the listing. UTF-8 is checked before the text reaches the
// parser.
std::expected<std::string, std::string> read_manifest_file(const std::filesystem::path& path) {
  auto text = read_file(path, {.max_bytes = kMaxManifestBytes});
  if (!text) return std::unexpected(text.error().to_string());
  if (!*text) return std::unexpected(std::strerror(ENOENT));
  if (!is_valid_utf8(**text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(**text);
}

std::vector<std::filesystem::path> list_manifest_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return paths;
  for (; it != end; it.increment(ec)) {
    // A failure midway ends the walk but keeps the paths found so far.
    if (ec) break;
    if (has_json_extension(it->path().filename().native())) paths.push_back(it->path());
  }
  // Directory order is unspecified, and later files win on equal ids. Sorting makes the winner
  // predictable: b.json beats a.json.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return paths;
}

void sort_entries(std::vector<AgentEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const AgentEntry& a, const AgentEntry& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.id < b.id;
  });
}

std::string_view file_name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool has_json_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension. Otherwise the last dot counts: "x.JSON"
  // passes, "x.json.bak" does not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return lower_ascii(name.substr(dot + 1)) == "json";
}

std::expected<AgentEntry, std::string> read_agent_manifest(std::string_view text) {
  auto manifest = parse_agent_manifest(text);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return validate_agent_manifest(*manifest);
}

AgentCatalog load_agent_manifests(const std::optional<std::filesystem::path>& dir, const LogSink& log) {
  AgentCatalog catalog;
  // A built-in that fails is logged and skipped like a user file, so the rest still load.
  for (const BuiltinManifest& m : builtin_manifests()) {
    auto entry = read_agent_manifest(m.text);
    if (entry)
      catalog.built_in.push_back(std::move(*entry));
    else
      log(fmt::format("ignoring unparseable bundled {}: {}", m.file, entry.error()));
  }

  std::vector<AgentEntry> user;
  if (dir) {
    for (const auto& path : list_manifest_files(*dir)) {
      auto text = read_manifest_file(path);
      if (!text) {
        log(fmt::format("could not read {}: {}", path.native(), text.error()));
        continue;
      }
      auto entry = read_agent_manifest(*text);
      if (!entry) {
        log(fmt::format("ignoring unparseable {}: {}", path.native(), entry.error()));
        continue;
      }
      user.push_back(std::move(*entry));
    }
  }

  // Maps an id to its position in catalog.entries. Positions hold only while entries are appended
  // or overwritten, so sorting must wait until both merges are done.
  std::unordered_map<std::string, std::size_t> index;
  auto merge = [&](const AgentEntry& entry) {
    // The size is taken before the push, so a new id gets the slot its entry is about to fill. A
    // known id has its entry replaced whole, and fields the user left out are not inherited from
    // the built-in.
    auto [it, fresh] = index.try_emplace(entry.id, catalog.entries.size());
    if (fresh)
      catalog.entries.push_back(entry);
    else
      catalog.entries[it->second] = entry;
  };
  for (const AgentEntry& e : catalog.built_in) merge(e);
  for (const AgentEntry& e : user) merge(e);
  sort_entries(catalog.entries);
  sort_entries(catalog.built_in);
  return catalog;
}

AgentCatalog load_agent_manifests() {
  std::optional<std::filesystem::path> dir;
  // Without a home directory, dir stays empty and only the built-ins load.
  if (auto home = home_dir()) dir = manifest_dir(*home, release_channel());
  return load_agent_manifests(dir, log_to_stderr);
}

const AgentCatalog& shared_agent_catalog() {
  // Initialised once even with concurrent first callers, who wait for the file reads. Manifest
  // edits made later are not seen until a restart.
  static const AgentCatalog catalog = load_agent_manifests();
  return catalog;
}

// The returned pointer refers into the catalogue, so it must not outlive it or be kept across
// changes to entries.
const AgentEntry* find_session_agent(const AgentCatalog& catalog, std::optional<std::string_view> agent_id,
                                     std::optional<std::string_view> foreground_exe) {
  if (agent_id) {
    for (const AgentEntry& e : catalog.entries)
      if (e.id == *agent_id) return &e;
  }
  if (!foreground_exe) return nullptr;
  std::string_view program = file_name_of(*foreground_exe);
  // A path ending in "/" has no file name and could otherwise match a command that also ends in
  // one.
  if (program.empty()) return nullptr;
  for (const AgentEntry& e : catalog.entries)
    if (e.command && file_name_of(*e.command) == program) return &e;
  return nullptr;
}

}  // namespace plaxon::agent

/*
 * Installs and removes hooks that are whole files: one generated plugin, or one script per event,
 * in the directory the manifest names. Installing resolves the directory, builds the wanted text
 * and compares it with what is on disk before writing. Whether an existing file may be replaced or
 * removed is judged by its text, not its name. For plugins, older file names may be links to the
 * new file or the same file, so the order is write, detach links, remove older files, then check
 * the result.
 */
#include "agent/install/plugin_hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/core.h>

#include "agent/install/hook_text.hpp"
#include "agent/install/owned_files.hpp"
#include "agent/install/plugin_source.hpp"
#include "agent/machine/paths.hpp"
#include "base/utf8.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
namespace {

// Bounds link_chain, so that links pointing at each other in a circle still end the walk.
constexpr std::size_t kMaxLinkChain = 40;

struct PluginFiles {
  fs::path plugin;
  std::vector<fs::path> older;
};

// Gives the plugin's path and the older names to clear away; none for dialects without a plugin.
// For OpenCode with the directory a/plugins, the older paths are a/plugins/plaxon-status.js and
// both file names under a/plugin.
std::optional<PluginFiles> plugin_files(HookDialect dialect, const fs::path& dir) {
  switch (dialect) {
    case HookDialect::opencode: {
      const fs::path parent = dir.parent_path();
      return PluginFiles{dir / "plaxon.js",
                         {dir / "plaxon-status.js", parent / "plugin/plaxon.js", parent / "plugin/plaxon-status.js"}};
    }
    case HookDialect::pi:
      return PluginFiles{dir / "plaxon.js", {dir / "plaxon-status.js"}};
    case HookDialect::amp:
      return PluginFiles{dir / "plaxon.ts", {dir / "plaxon-status.ts"}};
    default:
      return std::nullopt;
  }
}

// `incomplete` is the error used when the manifest has no directory. The uninstallers pass an
// empty one because they drop the error.
std::expected<fs::path, std::string> resolve_dir(const AgentEntry& entry, const AgentHooks& hooks,
                                                 const InstallContext& context, std::string_view incomplete) {
  if (!hooks.dir) return std::unexpected(std::string(incomplete));
  auto resolved = resolve_config_path(entry, *hooks.dir, *context.shell);
  if (!resolved) return std::unexpected(resolved.error());
  return fs::path(*resolved);
}

// Device and inode together identify a file however it is reached, so paths that differ only by
// links compare equal.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// With `follow` the identity is that of the file at the end of the links, without it that of the
// link itself. None when the path cannot be examined; `links` is then left untouched.
std::optional<FileId> id_of(const fs::path& path, bool follow, nlink_t* links = nullptr) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  if (links) *links = st.st_nlink;
  return FileId{st.st_dev, st.st_ino};
}

/// The identities of the paths a chain of symbolic links passes through,
/// starting with `start` itself.
std::vector<FileId> link_chain(const fs::path& start) {
  std::vector<FileId> chain;
  fs::path current = start;
  while (chain.size() < kMaxLinkChain) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) break;
    chain.push_back(FileId{st.st_dev, st.st_ino});
    if (!S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) break;
    // A relative link target counts from the directory holding the link, not from the working
    // directory.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return chain;
}

bool is_executable_script(const fs::path& path) {
  struct stat st;
  // The mode must be exactly 0755, special bits included, so a script with the right text but mode
  // 0644 is written again.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755;
}

}  // namespace

bool is_safe_file_name(std::string_view name) {
  // A slash would lead out of the hook directory, and a NUL would cut the name short in system
  // calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

InstallResult install_plugin_hooks(const AgentEntry& entry, const InstallContext& context) {
  const AgentHooks& hooks = *entry.hooks;
  auto dir = resolve_dir(entry, hooks, context, "incomplete plugin hook manifest");
  if (!dir) return failed_result(entry, kHooksKind, "", dir.error());
  auto files = plugin_files(hooks.dialect, *dir);
  auto source = plugin_source(hooks, context.cli);
  if (dir->empty() || !files || !source) return failed_result(entry, kHooksKind, "", "incomplete plugin hook manifest");
  const fs::path& target = files->plugin;

  std::optional<std::string> current;
  if (id_of(target, true)) {
    current = read_text_file(target);
    // A file that exists but cannot be read as text is refused like a foreign one. Text equal to
    // the wanted source passes without the ownership test.
    if (!current || (*current != *source && !is_own_hook_text(*current)))
      return failed_result(entry, kHooksKind, target.string(),
                           fmt::format("refusing to overwrite non-plaxon plugin {}", target.string()));
  }
  if (current != source)
    if (auto written = write_file_atomic(target, *source, false); !written)
      return failed_result(entry, kHooksKind, target.string(), written.error());

  // The plugin file may be a link to one of the older files: replace the
  // link by a file of its own before the older files go.
  const auto chain = link_chain(target);
  for (const fs::path& older : files->older) {
    auto older_id = id_of(older, false);
    // Element 0 is the target itself, so only later hops count. A match means that removing this
    // older path would leave the target a dangling link.
    if (older_id && chain.size() > 1 && std::find(chain.begin() + 1, chain.end(), *older_id) != chain.end()) {
      if (auto written = write_file_atomic(target, *source, false); !written)
        return failed_result(entry, kHooksKind, target.string(), written.error());
      break;
    }
  }
  for (const fs::path& older : files->older) {
    nlink_t links = 0;
    auto target_id = id_of(target, true, &links);
    // Both paths lead to one file with a single name, as when a/plugin is a link to a/plugins, so
    // removing the older path could delete the plugin. With a second hard link the content
    // outlives the removal. The identity is read afresh on each pass because the target may have
    // been replaced.
    if (target_id && id_of(older, true) == target_id && links == 1) continue;
    remove_own_file(older, context.log);
  }
  // Last check after the removals: if the plugin was lost with an older path, it is written again.
  if (read_text_file(target) != source)
    if (auto written = write_file_atomic(target, *source, false); !written)
      return failed_result(entry, kHooksKind, target.string(), written.error());
  return installed_result(entry, kHooksKind, target.string());
}

InstallResult install_script_hooks(const AgentEntry& entry, const InstallContext& context) {
  const AgentHooks& hooks = *entry.hooks;
  auto dir = resolve_dir(entry, hooks, context, "incomplete script hook manifest");
  if (!dir) return failed_result(entry, kHooksKind, "", dir.error());
  std::set<std::string, std::less<>> names;
  for (const HookEvent& event : hooks.events) {
    // All names are checked before the directory is touched, so one bad name leaves everything as
    // it was.
    if (!is_safe_file_name(event.on))
      return failed_result(entry, kHooksKind, dir->string(),
                           fmt::format("refusing hook script name '{}': it must be a plain file name", event.on));
    names.insert(event.on);
  }
  // Clears own scripts for events the manifest no longer lists.
  clean_script_dir(*dir, names, context.log);

  std::vector<std::string> refused;
  for (const HookEvent& event : hooks.events) {
    const fs::path path = *dir / event.on;
    const std::string script =
        "#!/bin/sh\n" + build_hook_command(event.state, {}, HookDialect::cline, context.cli) + "\n";
    const auto current = read_text_file(path);
    // A refused script does not stop the others: they are still written, and the result fails at
    // the end with the list of refusals.
    if ((current && *current != script && !is_own_hook_text(*current)) || (!current && exists_unreadable(path))) {
      refused.push_back(path.string());
      continue;
    }
    if (current == script && is_executable_script(path)) continue;
    if (auto written = write_file_atomic(path, script, true); !written)
      refused.push_back(fmt::format("{}: {}", path.string(), written.error()));
  }
  if (refused.empty()) return installed_result(entry, kHooksKind, dir->string());
  std::string list;
  for (const auto& item : refused) list += (list.empty() ? "" : ", ") + item;
  return failed_result(entry, kHooksKind, dir->string(),
                       fmt::format("refusing to overwrite non-plaxon hooks, or could not write: {}", list));
}

void uninstall_plugin_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context) {
  auto dir = resolve_dir(entry, hooks, context, "");
  if (!dir) return;
  auto files = plugin_files(hooks.dialect, *dir);
  if (!files) return;
  remove_own_file(files->plugin, context.log);
  // Each removal reads the text first, so a foreign file under one of these names stays.
  for (const fs::path& older : files->older) remove_own_file(older, context.log);
}

void uninstall_script_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context) {
  auto dir = resolve_dir(entry, hooks, context, "");
  if (dir) clean_script_dir(*dir, {}, context.log);
}

// A directory that cannot be opened is skipped silently. An empty `keep` removes every own script,
// which is how uninstalling uses it.
void clean_script_dir(const fs::path& dir, const std::set<std::string, std::less<>>& keep, const LogSink& log) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Paths are gathered first, because deleting entries while a directory is being listed may
  // disturb the listing.
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    if (utf8::valid(name) && !keep.contains(name)) remove_own_file(path, log);
  }
}

}  // namespace plaxon::agent

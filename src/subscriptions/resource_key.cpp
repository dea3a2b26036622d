/*
 * Turns keys into a stored form built on canonical directories, so that different spellings of one
 * directory lead to one resource. resolve_watch_root() does the file-system checks and
 * parse_resource_key() relies on it for all but the two fixed keys, while key_kind() looks only at
 * the text.
 */
#include "subscriptions/resource_key.hpp"

#include <fmt/core.h>

#include <system_error>

namespace plaxon::subscriptions {

namespace fs = std::filesystem;

Result<WatchRoot> resolve_watch_root(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("watch root must be absolute: {}", path);
  std::error_code ec;
  // Resolves symbolic links and dots and fails when the path does not exist: "/srv/x/../repo"
  // becomes "/srv/repo" if no links are involved.
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("resolving watch root {}", path)));
  if (!fs::is_directory(canonical, ec)) return fail("watch root is not a directory: {}", path);
  std::string text = canonical.string();
  return WatchRoot{std::string(kFsPrefix) + text, std::move(canonical)};
}

Result<std::string> parse_resource_key(std::string_view key) {
  if (key == kStatusKey || key == kViewKey) return std::string(key);
  for (std::string_view prefix : {kGitPrefix, kHeadPrefix}) {
    if (!key.starts_with(prefix)) continue;
    std::string_view written = key.substr(prefix.size());
    PLAXON_TRY_ASSIGN(WatchRoot root, resolve_watch_root(written));
    std::error_code ec;
    // Existence is enough, because ".git" is a plain file in a linked worktree.
    if (!fs::exists(root.root / ".git", ec)) return fail("not a git repository: {}", written);
    return std::string(prefix) + root.root.string();
  }
  std::string_view rest = key.starts_with(kFsPrefix) ? key.substr(kFsPrefix.size()) : key;
  PLAXON_TRY_ASSIGN(WatchRoot root, resolve_watch_root(rest));
  return root.fs_key;
}

std::optional<ResourceKind> key_kind(std::string_view key) {
  if (key == kStatusKey) return ResourceKind::status;
  if (key == kViewKey) return ResourceKind::view;
  if (key.starts_with(kGitPrefix)) return ResourceKind::git;
  if (key.starts_with(kHeadPrefix)) return ResourceKind::head;
  if (key.starts_with(kFsPrefix)) return ResourceKind::fs;
  return std::nullopt;
}

}  // namespace plaxon::subscriptions

/*
 * Turns the paths named in requests into canonical ones and holds them below a workspace root. The
 * canonical path that validate_workspace_root returns is what resolve_in_root expects as its
 * `root`, because path_inside compares component names without touching the disk. Both resolve
 * symbolic links through canonical_path before they judge a path, and both report a refusal as an
 * Error, with the system's cause when realpath fails.
 */
#include "files/workspace.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "base/text.hpp"

namespace plaxon::files {

Error os_error(int err) {
  Error e(fmt::format("{} (os error {})", std::strerror(err), err));
  return e;
}

Error os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error(ec.value());
  return Error(ec.message());
}

std::string shown_path(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return shown;
}

Status check_no_zero_byte(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("path has a zero byte: {}", shown_path(path));
  return {};
}

Result<fs::path> canonical_path(const fs::path& path) {
  // c_str() ends at the first zero byte, so without this check realpath would resolve a shorter
  // path than the one given.
  PLAXON_TRY(check_no_zero_byte(path.native()));
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail(os_error(errno));
  return fs::path(buffer);
}

namespace {

bool is_dir_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Whole components are compared, so /a/bc is not inside /a/b although the text begins the same.
bool path_inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_vcs_dir_name(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

Result<fs::path> validate_workspace_root(std::string_view root) {
  PLAXON_TRY(check_no_zero_byte(root));
  if (root.empty() || root.front() != '/') return fail("workspace root must be absolute: {}", root);
  auto canonical = canonical_path(fs::path(root));
  if (!canonical) return fail(std::move(canonical.error()).context(fmt::format("resolving workspace root {}", root)));
  if (!is_dir_following(*canonical)) return fail("workspace root is not a directory: {}", root);
  return canonical;
}

Result<fs::path> resolve_in_root(const fs::path& root, std::string_view path) {
  PLAXON_TRY(check_no_zero_byte(path));
  // Checked on the text as given, since realpath would fold ".." away before path_inside could see
  // it.
  if (has_parent_component(path)) return fail("path escapes the workspace root: {}", path);
  fs::path target = !path.empty() && path.front() == '/' ? fs::path(path) : root / fs::path(path);
  auto canonical = canonical_path(target);
  if (!canonical) return fail(std::move(canonical.error()).context(fmt::format("resolving {}", path)));
  // Catches what the text cannot show: with root /w, a link /w/out to /etc resolves to /etc and is
  // refused.
  if (!path_inside(root, *canonical)) return fail("path escapes the workspace root: {}", path);
  return canonical;
}

}  // namespace plaxon::files

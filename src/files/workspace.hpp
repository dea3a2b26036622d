// Workspace roots and paths: the checks every workspace request shares.
// A root is valid when it is absolute and canonicalises to a directory;
// request paths must stay inside it, component by component. Errors carry
// operating-system causes as "<message> (os error N)".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::files {

namespace fs = std::filesystem;

/// An operating-system error as "<system message> (os error N)".
Error os_error(int err);
Error os_error(const std::error_code& ec);

/// Refuses a path with a zero byte, which no file name can hold: "path has
/// a zero byte: {}" (the path with each zero byte shown as "\0").
Status check_no_zero_byte(std::string_view path);

/// Canonical root of a request root. Errors: "workspace root must be
/// absolute: {}", "resolving workspace root {}" with the cause, "workspace
/// root is not a directory: {}".
Result<fs::path> validate_workspace_root(std::string_view root);

/// Canonical path of `path` (relative to `root`, or absolute) that must lie
/// inside `root`. Errors: "path escapes the workspace root: {}" (any ".."
/// component, or a result outside the root), "resolving {}" with the cause.
Result<fs::path> resolve_in_root(const fs::path& root, std::string_view path);

/// Whether `path` is `root` or lies below it (component-wise).
bool path_inside(const fs::path& root, const fs::path& path);

/// ".git", ".hg" and ".svn", byte for byte.
bool is_vcs_dir_name(std::string_view name);

/// Canonical path through realpath(3); the error is the system's.
Result<fs::path> canonical_path(const fs::path& path);

}  // namespace plaxon::files

// Resource keys: what clients name when they subscribe ("status:",
// "view:host", "git:"/"head:"/"fs:" followed by a directory) and how a key
// is normalised into the stored form, whose root is always the canonical
// absolute directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::subscriptions {

inline constexpr std::string_view kStatusKey = "status:";
inline constexpr std::string_view kViewKey = "view:host";
inline constexpr std::string_view kGitPrefix = "git:";
inline constexpr std::string_view kHeadPrefix = "head:";
inline constexpr std::string_view kFsPrefix = "fs:";

/// The kind of a resource; the value is the kind number.
enum class ResourceKind : std::uint8_t { fs = 0, git = 1, head = 2, status = 3, view = 4 };

/// A watch root checked and made canonical.
struct WatchRoot {
  std::string fs_key;          ///< "fs:" and the canonical root
  std::filesystem::path root;  ///< the canonical root
};

/// Checks that `path` is absolute and an existing directory and makes it
/// canonical. Errors: "watch root must be absolute: {}", "resolving watch
/// root {}" with the cause, "watch root is not a directory: {}".
Result<WatchRoot> resolve_watch_root(std::string_view path);

/// The stored form of a key as a client wrote it. A key with an unknown
/// prefix is read as a root (and so fails as not absolute); "git:" and
/// "head:" keys also need a ".git" entry in the root ("not a git repository:
/// {}" with the root as written).
Result<std::string> parse_resource_key(std::string_view key);

/// The kind a stored key names, or none for a key of no known kind.
std::optional<ResourceKind> key_kind(std::string_view stored_key);

}  // namespace plaxon::subscriptions

// Ignore flags of listings, computed in-process as git would: the
// repository's per-directory ".gitignore" files (nearest first), then
// "info/exclude" of its common git directory, then the user's global
// excludes file, with core.ignorecase read from the repository's config.
// One IgnoreSet serves one listing request; nothing outlives it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/ignore_rules.hpp"

namespace plaxon::files {

namespace fs = std::filesystem;

/// Where log lines of rule files go (the daemon log by default).
using LogLine = std::function<void(std::string_view)>;
void log_stderr(std::string_view line);

/// Most bytes read of one repository or rule file.
inline constexpr std::size_t kMaxGitFile = 1'048'576;

/// Reads one small repository file, opened non-blocking (a fifo cannot
/// stall it) and, unless `follow`, without following a final symlink. None
/// for a missing, unreadable, non-regular or oversized file; the reasons
/// that matter are logged as "[git] {}: {}".
std::optional<std::string> read_git_file(const fs::path& path, bool follow, const LogLine& log = log_stderr);

/// A rule file as rules rooted at `root`; none when it yields no rule.
std::optional<IgnoreRules> load_ignore_file(bool case_insensitive, const fs::path& root, const fs::path& file,
                                            bool follow, const LogLine& log = log_stderr);

/// Where git finds the user's global excludes file: core.excludesFile of
/// the global, XDG or system configuration, else "git/ignore" under the
/// XDG configuration directory.
std::optional<fs::path> global_excludes_path();

/// Reads a git config text and reports the value of core.<key>: none when
/// unset; an empty optional string inside for a bare key.
std::optional<std::optional<std::string>> core_config_value(std::string_view config, std::string_view key);

class IgnoreSet {
 public:
  /// The rules of the repository whose root (holding ".git") is `repo`.
  static IgnoreSet build(const fs::path& repo, const LogLine& log = log_stderr);

  /// Whether git would ignore `path` (below the repository root).
  bool is_ignored(const fs::path& path, bool is_directory);
  bool case_insensitive() const { return case_insensitive_; }

 private:
  fs::path root_;
  bool case_insensitive_ = false;
  std::optional<IgnoreRules> exclude_;
  std::optional<IgnoreRules> global_;
  std::map<fs::path, std::optional<IgnoreRules>> per_dir_;
  LogLine log_;
};

/// The git directory of a repository root: R/.git, or the target of a
/// "gitdir: " file. None when neither applies.
std::optional<fs::path> git_dir_of(const fs::path& repo, const LogLine& log = log_stderr);

}  // namespace plaxon::files

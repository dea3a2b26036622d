// Short synchronous git queries run from blocking worker threads:
// `git -C <dir> <args>` with standard input and error on the null device,
// GIT_TERMINAL_PROMPT=0, and the output with trailing line ends removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plaxon::files {

/// None when git cannot start, exits non-zero, or prints invalid UTF-8.
std::optional<std::string> git_query(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace plaxon::files

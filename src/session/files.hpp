// Files that sessions share: the "bin" directory with the "plaxon" link,
// the zsh integration directory and the per-session scratch directories.
//
// The integration and scratch directories live beside the daemon socket only
// when that directory is a real directory owned by this user and not
// writable by group or others; otherwise they live in "session-files", a
// 0700 directory inside the state directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace plaxon::session {

/// The directory that holds "shell-integration" and "scratch".
Result<std::filesystem::path> session_files_dir();

/// True when `dir` is a real directory owned by this user that group and
/// others cannot write.
bool private_enough(const std::filesystem::path& dir);

/// Prepares state_dir()/"bin" with the link "plaxon" to the client next to
/// the daemon; none (after a warning line) when it cannot.
std::optional<std::string> session_bin_dir();

/// Makes sure "shell-integration/zsh/.zshenv" holds the script (written to
/// a temporary sibling, never through a link, then renamed) and returns the
/// "zsh" directory; none after a warning line.
std::optional<std::string> prepare_zsh_integration();

/// Removes "scratch/session-{id}" with everything in it; errors ignored.
void remove_scratch_dir(const std::string& id);

}  // namespace plaxon::session

// Locating the daemon program that a starter runs: an explicit PLAXOND_BIN,
// the running program itself, its neighbours, an application bundle, the
// user's ~/.local/bin and PATH. Shared by the daemon's stdio and status and
// by the client.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::lifecycle {

/// Where the running program lies.
struct ProgramPlace {
  /// The first command-line argument as given.
  std::optional<std::filesystem::path> argv0;
  /// The running program as the system reports it; none when unknown.
  std::optional<std::filesystem::path> exe;

  /// This process: argv[0] from /proc/self/cmdline, /proc/self/exe.
  static ProgramPlace current();
};

/// A regular file (symbolic links followed) with an execute bit set.
bool is_executable(const std::filesystem::path& path);

/// The daemon program to run. Candidates found by searching must be
/// executable regular files; PATH entries that are empty or relative are
/// skipped (they would name the current directory). Errors: "resolving this
/// executable", "no plaxond beside {} or in the running app".
Result<std::filesystem::path> locate_daemon_binary(const ProgramPlace& place,
                                                   const paths::Environment& env = paths::Environment::current());
Result<std::filesystem::path> locate_daemon_binary();

}  // namespace plaxon::lifecycle

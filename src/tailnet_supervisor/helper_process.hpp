// Running the helper program: where it is, starting `serve` with its pipes,
// stopping it, and reaping a helper left by the image before a handoff.
// Signals go only to a child this process started: through its pidfd while
// it runs, and to a pid from the status file only after waitpid confirmed
// it is our child.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "proc/spawn.hpp"
#include "tailnet/files.hpp"

namespace plaxon::tailnet_supervisor {

/// `PLAXON_TAILNET_HELPER` when set and not empty (checked at start), else
/// "plaxon-tailnet" beside this executable when it is a regular file. Error:
/// "plaxon-tailnet is not installed in {dir}, so this box cannot join the
/// tailnet by itself".
Result<std::filesystem::path> locate_helper();

/// `serve --dir … --hostname … --forward … [--auth-key-file …]`.
std::vector<std::string> helper_arguments(const std::filesystem::path& helper, const std::filesystem::path& dir,
                                          const tailnet::TailnetConfig& config, const std::filesystem::path& forward,
                                          const std::optional<std::filesystem::path>& auth_key);

struct RunningHelper {
  proc::Child child;           ///< its pidfd goes to the exit watch
  proc::UniqueFd signal_fd;    ///< a second pidfd, for signals
  proc::UniqueFd stdin_write;  ///< closing it asks the helper to stop
  int stdout_read = -1;        ///< handed to the report reader
};

/// Starts the helper. Errors: "starting {path}" with the cause; a helper
/// path that is not an executable regular file fails the same way.
Result<RunningHelper> start_helper(const std::filesystem::path& helper, const std::vector<std::string>& argv);

/// SIGKILL through the pidfd; never reaches another process.
void kill_helper(const proc::UniqueFd& signal_fd);

/// After a handoff: waits for the helper that the status file names, if it
/// is a child of this process (SIGTERM after 5 s, SIGKILL 5 s later).
void reap_previous_helper();

/// "exit status N" or "signal: NAME".
std::string describe_exit(const proc::ExitStatus& status);

}  // namespace plaxon::tailnet_supervisor

// Running a short helper program (systemctl, a binary's --version) with a
// given environment and collecting what it printed. Blocking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"
#include "proc/spawn.hpp"

namespace plaxon::proc {

struct Captured {
  std::string out;
  std::string err;
  /// How it ended; none when the time limit passed and it was killed.
  std::optional<proc::ExitStatus> status;
};

/// `env` as "NAME=value" entries for a child.
std::vector<std::string> environment_entries(const paths::Environment& env);

/// Runs argv (argv[0] looked up in the PATH of `env`) with exactly `env`,
/// standard input on the null device, output and error captured, in its own
/// process group. Past `limit` the group is killed. Fails only when the
/// program cannot be started.
Result<Captured> run_capture(const std::vector<std::string>& argv, const paths::Environment& env,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// Waits at most `limit` for `child` to end, without reaping it. True when
/// it ended; false when the limit passed first (the process is left alone).
Result<bool> wait_exit_within(const proc::Child& child, std::chrono::milliseconds limit);

}  // namespace plaxon::proc

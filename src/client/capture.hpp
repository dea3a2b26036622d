// Running a short helper program (systemctl, lsof, a binary's --version)
// and collecting what it printed. Blocking; for quick commands only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proc/spawn.hpp"

namespace plaxon::client {

struct Captured {
  std::string out;
  std::string err;
  /// How it ended; none when the time limit passed and it was killed.
  std::optional<proc::ExitStatus> status;
};

/// Runs argv (argv[0] looked up in PATH) with the process environment,
/// standard input on the null device, output and error captured, in its own
/// process group. Fails only when it cannot be started.
Result<Captured> capture_command(const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// The process environment as "NAME=value" entries.
std::vector<std::string> environment_entries();

}  // namespace plaxon::client

// Running a short helper program (lsof, a binary's --version) with this
// process's environment and collecting what it printed. Blocking; for quick
// commands only. The work is proc::run_capture's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "proc/run_capture.hpp"

namespace plaxon::client {

using proc::Captured;

inline Result<Captured> capture_command(const std::vector<std::string>& argv,
                                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return proc::run_capture(argv, paths::Environment::current(), limit);
}

/// The process environment as "NAME=value" entries.
inline std::vector<std::string> environment_entries() {
  return proc::environment_entries(paths::Environment::current());
}

}  // namespace plaxon::client

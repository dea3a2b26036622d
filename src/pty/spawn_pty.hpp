// Starting a session's program on a fresh pseudo-terminal through proc::spawn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proc/fd.hpp"
#include "proc/spawn.hpp"
#include "pty/pty.hpp"

namespace plaxon::pty {

struct PtyChildSpec {
  std::string program;            ///< path, or a name looked up in env's PATH
  std::vector<std::string> argv;  ///< argv[0] included; empty means { program }
  std::vector<std::string> env;   ///< the exact environment, "NAME=value"
  std::optional<std::string> cwd;
  WindowSize size;
};

struct PtyChild {
  proc::UniqueFd master;  ///< close-on-exec and non-blocking
  proc::Child child;      ///< leads a new session whose terminal is the pty
};

/// Opens a pty of `spec.size`, marks the master close-on-exec and
/// non-blocking, and starts the program with the slave as its controlling
/// terminal and standard streams (child_pre_exec). The slave is closed here
/// whatever the outcome; on failure the master is closed too and the error is
/// the failing step's ("openpty failed: {}", the flag errors, or the spawn's).
Result<PtyChild> spawn_on_pty(const PtyChildSpec& spec);

}  // namespace plaxon::pty

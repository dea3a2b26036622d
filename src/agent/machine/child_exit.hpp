// The exit code of a session's program, as the daemon reports it.
#pragma once

#include <sys/types.h>

#include <span>

namespace plaxon::agent {

/// Waits for the child (blocking; run on a worker thread), then closes the
/// child's pipe descriptors still open (those >= 0). The exit code (0-255),
/// 128 + the signal for a signal death, -1 otherwise or when waiting fails.
int wait_child_exit_code(pid_t pid, std::span<int> pipe_fds = {});

}  // namespace plaxon::agent

// The exit code of a session's program, as the daemon reports it.
#pragma once

#include <sys/types.h>

#include <span>

namespace plaxon::agent {

/// 0-255 for an exit, 128 + signal for a signal death, -1 otherwise.
int exit_code_from_wait_status(int status);

/// Waits for the child (blocking; run on a worker thread), then closes the
/// child's pipe descriptors still open (those >= 0). -1 when waiting fails.
int wait_child_exit_code(pid_t pid, std::span<int> pipe_fds = {});

}  // namespace plaxon::agent

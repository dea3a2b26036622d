/*
 * Reaps a child before closing its pipe descriptors, setting each slot to -1 so it cannot be
 * closed twice.
 */
#include "agent/machine/child_exit.hpp"

#include <unistd.h>

#include "proc/spawn.hpp"

namespace plaxon::agent {

int wait_child_exit_code(pid_t pid, std::span<int> pipe_fds) {
  auto status = proc::wait_blocking(pid);
  int code = status ? status->as_int() : -1;
  for (int& fd : pipe_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return code;
}

}  // namespace plaxon::agent

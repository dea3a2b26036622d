#include "agent/machine/child_exit.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace plaxon::agent {

int exit_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_child_exit_code(pid_t pid, std::span<int> pipe_fds) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  int code = got == pid ? exit_code_from_wait_status(status) : -1;
  for (int& fd : pipe_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return code;
}

}  // namespace plaxon::agent

// Descriptor ownership, exit statuses, blocking waits and group signals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "proc/fd.hpp"
#include "proc/spawn.hpp"

namespace plaxon::proc {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  // A status that is neither an exit nor a fatal signal, such as a stop, leaves both fields empty,
  // and as_int() then gives -1.
  if (WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

int ExitStatus::as_int() const {
  if (code) return *code;
  // A child ended by SIGKILL (9) gives 137, the number a shell would report.
  if (signal) return 128 + *signal;
  return -1;
}

Result<ExitStatus> wait_blocking(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return ExitStatus::from_wait_status(status);
    if (errno != EINTR) return fail(Error::errno_error(errno).context(fmt::format("waiting for process {}", pid)));
  }
}

Status kill_group(pid_t pgid, int signal) {
  // The group is passed to kill() negated, where 0 would mean the caller's own group and -1 every
  // process it may signal.
  if (pgid <= 1) return fail("refusing to signal process group {}", pgid);
  if (::kill(-pgid, signal) == 0 || errno == ESRCH) return {};
  return fail(Error::errno_error(errno).context(fmt::format("signalling process group {}", pgid)));
}

void kill_and_reap(pid_t pid) {
  // Zero or a negative pid would make kill() reach whole groups instead of one child.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)wait_blocking(pid);
}

}  // namespace plaxon::proc

// Descriptor flag setters for pty masters and descriptors carried across exec.
#include "pty/fd_flags.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plaxon::pty {

Status set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return fail("F_GETFD: {}", std::strerror(errno));
  // The close-on-exec bit belongs to this one descriptor number, so duplicates of it made earlier
  // keep their own setting.
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return fail("F_SETFD FD_CLOEXEC: {}", std::strerror(errno));
  return {};
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail("F_GETFL: {}", std::strerror(errno));
  // Unlike close-on-exec, O_NONBLOCK sits on the open file description and so applies to its
  // duplicates too. The input writer relies on this: start_pty_writer asks only for close-on-exec
  // on its copy of the master.
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("F_SETFL O_NONBLOCK: {}", std::strerror(errno));
  return {};
}

Status clear_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return fail("F_GETFD on {}: {}", fd, std::strerror(errno));
  if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0)
    return fail("clearing FD_CLOEXEC on {}: {}", fd, std::strerror(errno));
  return {};
}

Result<proc::UniqueFd> dup_for_handoff(int fd) {
  proc::UniqueFd copy(::dup(fd));
  if (!copy) return fail("duplicating descriptor {}: {}", fd, std::strerror(errno));
  // A failure here returns early, and `copy` closes the duplicate; the caller's `fd` stays open
  // either way.
  PLAXON_TRY(clear_cloexec(copy.get()));
  return copy;
}

}  // namespace plaxon::pty

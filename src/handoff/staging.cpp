/*
 * Provides the nameless file that a handoff blob is written to, and readies it for reading.
 * open_staging_file comes before the write and finish_staging after it, because writing leaves the
 * offset at the end while the reader starts from the current offset. That offset belongs to the
 * open file, so it survives the exec.
 */
#include "handoff/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

namespace plaxon::handoff {

namespace {

Error staging_error(int err, std::string what) {
  return Error::errno_error(err).context(std::move(what)).context("staging the handoff blob");
}

}  // namespace

Result<proc::UniqueFd> open_staging_file(const std::filesystem::path& dir, pid_t pid) {
  // The socket's directory may have been removed under the daemon.
  struct stat st {};
  // Checked first so that a missing directory gets its own error instead of a failed open of the
  // staging file.
  if (::stat(dir.c_str(), &st) != 0)
    return fail(Error::errno_error(errno).context(dir.string()).context("locating the state directory"));
  if (!S_ISDIR(st.st_mode))
    return fail(Error::errno_error(ENOTDIR).context(dir.string()).context("locating the state directory"));
  proc::UniqueFd anonymous(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Whatever made O_TMPFILE fail, the named file is tried next; a lasting cause such as a full
  // disk then surfaces from that open.
  if (anonymous) return anonymous;

  const std::filesystem::path path = dir / fmt::format("handoff.{}", pid);
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  proc::UniqueFd fd(::open(path.c_str(), flags, 0600));
  // Retried once: if the name is taken again, the second EEXIST is reported.
  if (!fd && errno == EEXIST) {  // left by an earlier run of this pid
    ::unlink(path.c_str());
    fd.reset(::open(path.c_str(), flags, 0600));
  }
  if (!fd) return fail(staging_error(errno, fmt::format("opening {}", path.string())));
  if (::unlink(path.c_str()) != 0) return fail(staging_error(errno, fmt::format("unlinking {}", path.string())));
  return fd;
}

Status finish_staging(int fd) {
  // An interrupted flush is repeated; other errors end the handoff's staging.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(Error::errno_error(errno).context("flushing the handoff blob to disk"));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::errno_error(errno).context("rewinding the handoff blob"));
  return {};
}

}  // namespace plaxon::handoff

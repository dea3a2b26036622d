/*
 * Readies a process to serve on a Unix socket: log redirection, descriptor limit, an exclusive
 * lock, then the listener itself. Trouble with the log or the limit is only printed and start-up
 * goes on, while the lock and socket steps hand their error to the caller. bind_daemon_socket does
 * not take the lock itself, so a caller that wants one starter at a time holds take_serve_lock's
 * result first. An inode read with socket_identity after binding is what remove_socket_if_ours
 * later compares.
 */
#include "daemon/serve_steps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "daemon/version.hpp"
#include "log/log.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"

namespace plaxon::daemon {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

Status log_failure(std::string message, int err) { return fail(Error::errno_error(err).context(std::move(message))); }

// Compares device numbers, so descriptor 2 is recognised whatever path it was opened through. A
// failed stat counts as "no" and leaves the output where it is.
bool stderr_is_null_device() {
  struct stat err_stat {};
  struct stat null_stat {};
  if (fstat(2, &err_stat) != 0 || stat("/dev/null", &null_stat) != 0) return false;
  return S_ISCHR(err_stat.st_mode) && err_stat.st_rdev == null_stat.st_rdev;
}

Status open_log(const fs::path& log) {
  if (log.has_parent_path()) {
    if (auto made = paths::make_dirs(log.parent_path(), 0700); !made)
      return fail(std::move(made.error()).context(fmt::format("creating {}", log.parent_path().string())));
  }
  // Must precede the open: a descriptor opened earlier would follow the renamed file to ".1".
  rotate_log(log);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return log_failure(fmt::format("opening {}", log.string()), errno);
  proc::UniqueFd file(fd);
  struct stat st {};
  // The mode given to open() applies only when it creates the file, so a log that already exists
  // is brought to 0600 here.
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) {
    while (fchmod(fd, 0600) != 0 && errno == EINTR) {}
  }
  const std::string banner = fmt::format("--- plaxond {} starting, pid {} ---\n", kProductVersion, getpid());
  (void)!::write(fd, banner.data(), banner.size());
  // Descriptors made by dup2 do not inherit close-on-exec, so standard output and error stay on
  // the log across an exec.
  if (dup2(fd, 1) < 0 || dup2(fd, 2) < 0) return log_failure("pointing stdio at the log", errno);
  return {};
}

sockaddr_un socket_address(const fs::path& path, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.data(), std::min(text.size(), sizeof(address.sun_path) - 1));
  // Counts the family field, the path and its terminator: on Linux "/run/a.sock" gives 2 + 11 + 1
  // = 14.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return address;
}

}  // namespace

void rotate_log(const fs::path& log) {
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (ec || size < kLogRotateBytes) return;
  auto generation = [&](int n) { return fs::path(fmt::format("{}.{}", log.string(), n)); };
  // Works from the oldest down so that no rename overwrites a generation still to be shifted: .3
  // goes, .2 becomes .3, .1 becomes .2, then the log becomes .1. A gap in the sequence only sets
  // `ec`, and the loop carries on.
  fs::remove(generation(kLogGenerations), ec);
  for (int n = kLogGenerations - 1; n >= 1; --n) fs::rename(generation(n), generation(n + 1), ec);
  fs::rename(log, generation(1), ec);
}

void redirect_log_if_detached(const paths::Environment& env) {
  if (!stderr_is_null_device()) return;
  if (auto opened = open_log(paths::log_path(env)); !opened)
    log::print("plaxond: could not open the log file: {}\n", opened.error().to_string());
}

std::vector<std::uint64_t> fd_limit_candidates(std::uint64_t soft, std::uint64_t hard) {
  std::vector<std::uint64_t> kept;
  for (std::uint64_t candidate : {std::uint64_t{65536}, std::uint64_t{10240}}) {
    // With soft 1024 and hard 4096 both values cap to 4096 and the repeat is dropped, leaving
    // {4096}; with hard 20000 the result is {20000, 10240}.
    candidate = std::min(candidate, hard);
    if (candidate <= soft) continue;
    if (std::find(kept.begin(), kept.end(), candidate) != kept.end()) continue;
    kept.push_back(candidate);
  }
  return kept;
}

void raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::print("plaxond: could not read the descriptor limit: {}\n", errno_text(errno));
    return;
  }
  const auto candidates = fd_limit_candidates(limit.rlim_cur, limit.rlim_max);
  int last_error = 0;
  for (const auto candidate : candidates) {
    rlimit raised = limit;
    raised.rlim_cur = candidate;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    last_error = errno;
  }
  // An empty list means the soft limit is already high enough, which is not worth a message.
  if (!candidates.empty())
    log::print("plaxond: could not raise the descriptor limit above {}: {}\n",
               static_cast<std::uint64_t>(limit.rlim_cur), errno_text(last_error));
}

Result<proc::UniqueFd> take_serve_lock(const fs::path& dir) {
  const fs::path lock_path = dir / paths::kServeLockFile;
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::errno_error(errno).context(fmt::format("opening {}", lock_path.string())));
  proc::UniqueFd lock(fd);
  struct stat st {};
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)fchmod(fd, 0600);
  // The lock belongs to the open file description, so the kernel drops it when the process dies; a
  // leftover lock file blocks nobody.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK)
      return fail("another plaxond is starting or serving this channel (lock held at {})", lock_path.string());
    return fail(Error::errno_error(err).context(fmt::format("locking {}", lock_path.string())));
  }
  return lock;
}

Result<proc::UniqueFd> bind_listener(const fs::path& path) {
  socklen_t length = 0;
  const sockaddr_un address = socket_address(path, length);
  // The terminator needs a byte too: with Linux's 108-byte sun_path the longest accepted path is
  // 107.
  if (path.string().size() >= sizeof(address.sun_path))
    return fail(Error(fmt::format("socket path too long ({} bytes, at most {})", path.string().size(),
                                  sizeof(address.sun_path) - 1))
                    .context(fmt::format("binding {}", path.string())));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::errno_error(errno).context(fmt::format("binding {}", path.string())));
  proc::UniqueFd socket(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return fail(Error::errno_error(errno).context(fmt::format("binding {}", path.string())));
  if (::chmod(path.c_str(), 0600) != 0)
    return fail(Error::errno_error(errno).context(fmt::format("setting the mode of {}", path.string())));
  return socket;
}

Result<proc::UniqueFd> bind_daemon_socket(const fs::path& path) {
  struct stat st {};
  // lstat, so a dangling symlink counts as present and is refused further down instead of being
  // bound over.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return bind_listener(path);

  socklen_t length = 0;
  const sockaddr_un address = socket_address(path, length);
  proc::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return fail(Error::errno_error(errno).context("opening a probe socket"));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0)
    return fail("plaxond already running at {}", path.string());
  const int err = errno;
  // ECONNREFUSED is what a socket file without a listener gives. Anything else, such as EAGAIN
  // from a full backlog on this non-blocking probe, may mean a live daemon.
  if (err != ENOENT && err != ECONNREFUSED)
    return fail("probing {} failed: {} — refusing to replace a socket that may still be served", path.string(),
                errno_text(err));
  // On Linux, connecting to a regular file is also refused with ECONNREFUSED, so the type is
  // checked before the unlink.
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return fail("{} is not a socket — refusing to replace a file plaxond did not create", path.string());
  ::unlink(path.c_str());
  return bind_listener(path);
}

std::optional<ino_t> socket_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

Status remove_socket_if_ours(const fs::path& path, std::optional<ino_t> identity) {
  const auto now = socket_identity(path);
  if (!now) return {};
  // Without a recorded identity nothing is removed, and a differing inode means another socket has
  // taken the path.
  if (!identity || *now != *identity) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

}  // namespace plaxon::daemon

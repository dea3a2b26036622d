// Host id and state-file adoption (see host_id.hpp). Adopters may race: each
// stages its own copy (write_file_exclusive), only one can be linked in, and
// a loser that finds the target present removes the source.
#include "paths/host_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/fd_io.hpp"
#include "base/read_file.hpp"
#include "base/text.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"

namespace plaxon::paths {
namespace {

// Keeps a random id in a file of its own, and moves named files from the socket directory to the
// state directory when the latter has none. ensure_host_id tries that move first, then reads what
// is there, and makes an id only when nothing is; a process that loses the race to create it reads
// the winner's. Presence is tested with lstat, so even a dangling symbolic link counts as present
// and is not replaced. Adopters take turns through a file lock, while the final link, which fails
// on an existing name, keeps the result single.
bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Sixteen bytes become 32 hex digits, two each (10 gives "0a"), so with "h_" the id has the 34
// characters read_host_id demands.
Result<std::string> random_id() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::errno_error(errno).context("opening OS random source"));
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end of file sets no errno, so EIO stands for it.
      const int err = n == 0 ? EIO : errno;
      ::close(fd);
      return fail(Error::errno_error(err).context("reading OS random source"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string id = "h_";
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

Status step_failed(int err, std::string_view step, const fs::path& path) {
  return fail(Error::errno_error(err).context(fmt::format("{} host id {}", step, path.string())));
}

/// Writes `id` to `path` unless the file is there: staged in a temporary
/// sibling and linked in, so that a crash never leaves a partial id behind.
/// EEXIST when another process made it first.
Status create_host_id(const fs::path& path, std::string_view id) {
  static std::atomic<unsigned long> counter{0};
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const fs::path tmp = dir / fmt::format(".{}.tmp.{}.{}", path.filename().string(), ::getpid(), counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return step_failed(errno, "creating", path);
  // The umask may have taken bits from the mode given to open.
  Status st = ::fchmod(fd, 0600) == 0 ? Status{} : step_failed(errno, "creating", path);
  if (st) {
    if (auto written = write_all(fd, id); !written)
      st = fail(std::move(written.error()).context(fmt::format("writing host id {}", path.string())));
  }
  if (st && ::fsync(fd) != 0) st = step_failed(errno, "syncing", path);
  if (::close(fd) != 0 && st) st = step_failed(errno, "writing", path);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0) {
    // EEXIST stays bare: ensure_host_id takes it as the sign to read the id that got there first.
    st = errno == EEXIST ? fail_errno(EEXIST) : step_failed(errno, "creating", path);
  }
  ::unlink(tmp.c_str());
  if (!st) return st;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return step_failed(errno, "syncing", path);
  const int rc = ::fsync(dir_fd);
  const int err = errno;
  ::close(dir_fd);
  if (rc != 0 && err != EINVAL) return step_failed(err, "syncing", path);  // some file systems cannot sync directories
  return {};
}

}  // namespace

Result<std::string> read_host_id(const fs::path& path) {
  auto text = read_file(path);
  // A read that succeeds but yields no text counts as a missing file.
  if (text && !*text) text = fail_errno(ENOENT);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading host id {}", path.string())));
  const std::string_view id = trim_ascii(**text);
  bool ok = id.size() == 34 && id.starts_with("h_");
  // Indexes 2 to 33 must be hex digits, in either case; the cast is there because isxdigit is
  // undefined for most negative values.
  for (std::size_t i = 2; ok && i < id.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
  if (!ok) return fail("invalid host id in {}", path.string());
  return std::string(id);
}

Result<std::string> ensure_host_id(const Environment& env) {
  // Adoption comes first, so an id left in the socket directory is used before a new one is made.
  adopt_state_file(kHostIdFile, env);
  PLAXON_TRY_ASSIGN(const auto path, host_id_path(env));
  if (lexists(path)) return read_host_id(path);
  PLAXON_TRY_ASSIGN(const auto id, random_id());
  // Staged, so that a crash never leaves a partial id behind.
  if (auto created = create_host_id(path, id); !created) {
    if (created.error().code() == std::errc::file_exists) return read_host_id(path);
    return fail(std::move(created.error()));
  }
  return id;
}

void adopt_state_file(std::string_view name, const Environment& env) {
  const fs::path from_dir = socket_dir(env);
  auto to_dir = state_dir(env);
  if (!to_dir || from_dir == *to_dir) return;

  const fs::path lock_path = *to_dir / kAdoptLockFile;
  // Failing to open the lock does not stop the adoption: it goes on unlocked, and the exclusive
  // link still lets only one copy in.
  const int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0)
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  // Closing the descriptor releases the lock on every return below.
  struct LockGuard {
    int fd;
    ~LockGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{lock};

  const fs::path source = from_dir / name;
  const fs::path target = *to_dir / name;
  struct stat st;
  if (lexists(target) || ::stat(source.c_str(), &st) != 0) return;
  const auto content = read_file(source);
  if (!content || !*content) return;

  const auto written = write_file_exclusive(target, **content, 0600);
  // The source goes only once a target stands in its place; after another failure it stays for a
  // later call.
  if (written || (written.error().code() == std::errc::file_exists && lexists(target))) ::unlink(source.c_str());
}

}  // namespace plaxon::paths

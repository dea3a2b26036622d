// Host id and state-file adoption (see host_id.hpp). Adopters may race: each
// writes its own temporary (pid and counter), only one hard link can win, and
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
#include "paths/paths.hpp"

namespace plaxon::paths {
namespace {

std::atomic<unsigned long> adopt_counter{0};

bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

Result<std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> random_id() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::errno_error(errno).context("opening OS random source"));
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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

/// Creates `tmp` exclusively (0600) holding `content`, synced. Returns the
/// errno of the failure, 0 on success.
int write_private_copy(const fs::path& tmp, std::string_view content) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (auto st = write_all(fd, content); !st) err = st.error().code().value();
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

Result<std::string> read_host_id(const fs::path& path) {
  auto text = read_all(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading host id {}", path.string())));
  std::string_view id = *text;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  bool ok = id.size() == 34 && id.starts_with("h_");
  for (std::size_t i = 2; ok && i < id.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
  if (!ok) return fail("invalid host id in {}", path.string());
  return std::string(id);
}

Result<std::string> ensure_host_id(const Environment& env) {
  adopt_state_file(kHostIdFile, env);
  PLAXON_TRY_ASSIGN(const auto path, host_id_path(env));
  if (lexists(path)) return read_host_id(path);
  PLAXON_TRY_ASSIGN(const auto id, random_id());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return read_host_id(path);
  if (fd < 0) return fail(Error::errno_error(errno).context(fmt::format("creating host id {}", path.string())));
  if (auto st = write_all(fd, id); !st) {
    ::close(fd);
    return fail(std::move(st.error()).context(fmt::format("writing host id {}", path.string())));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::errno_error(err).context(fmt::format("syncing host id {}", path.string())));
  }
  ::close(fd);
  return id;
}

void adopt_state_file(std::string_view name, const Environment& env) {
  const fs::path from_dir = socket_dir(env);
  auto to_dir = state_dir(env);
  if (!to_dir || from_dir == *to_dir) return;

  const fs::path lock_path = *to_dir / kAdoptLockFile;
  const int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0)
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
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
  const auto content = read_all(source);
  if (!content) return;

  const fs::path tmp = *to_dir / fmt::format("{}.adopting.{}.{}", name, ::getpid(), adopt_counter++);
  ::unlink(tmp.c_str());
  int err = write_private_copy(tmp, *content);
  if (err == 0 && ::link(tmp.c_str(), target.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == 0 || (err == EEXIST && lexists(target))) ::unlink(source.c_str());
}

}  // namespace plaxon::paths

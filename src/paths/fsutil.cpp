// Atomic state-file writes and private directories (see fsutil.hpp).
#include "paths/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/core.h>

#include "base/fd_io.hpp"

namespace plaxon::paths {
namespace {

namespace fs = std::filesystem;

// Puts files in place so that a reader of the final name finds complete content. The bytes go to a
// hidden sibling in the same directory, which then takes the final name by rename, which replaces,
// or by link, which fails on an existing name. Where the result must outlast a power cut, the file
// is synced before it gets the name and the directory after. The other half creates directories
// part by part and checks owner and mode through one open descriptor. This counter is shared by
// the writers' threads, so that concurrent calls get different temporary names.
std::atomic<unsigned long> temp_counter{0};

Status errno_status(int err, std::string context) { return fail(Error::errno_error(err).context(std::move(context))); }

// Syncing a file does not cover its directory entry, so a new name needs this too.
Status sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  const int rc = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail_errno(err);  // some file systems cannot sync directories
  return {};
}

/// Writes `bytes` into a new file at `tmp`, fsynced when `sync`; the file is
/// removed on failure.
Status write_temp(const fs::path& tmp, std::string_view bytes, mode_t mode, bool sync = true) {
  auto create = [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); };
  int fd = create();
  // The name holds this process's id: one already there was left by an
  // earlier image of this process (a handoff keeps the pid), cut short.
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = create();
  if (fd < 0) return errno_status(errno, fmt::format("creating {}", tmp.string()));
  // The umask may have narrowed it.
  Status st =
      ::fchmod(fd, mode) == 0 ? Status{} : fail(Error::errno_error(errno).context(std::string(kSettingTheMode)));
  // Each step runs only while the earlier ones succeeded, so `st` keeps the first error.
  if (st) st = write_all(fd, bytes);
  if (st && sync && ::fsync(fd) != 0) st = fail_errno(errno);
  if (::close(fd) != 0 && st) st = fail_errno(errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// The same directory means the same file system, which rename and link need. For "state" with pid
// 812 and counter 3 the name is ".state.tmp.812.3", the pattern remove_stale_temporaries matches.
fs::path temp_sibling(const fs::path& dir, const fs::path& path) {
  return dir / fmt::format(".{}.tmp.{}.{}", path.filename().string(), ::getpid(), temp_counter++);
}

// A bare "state" has an empty parent, which open would refuse.
fs::path dir_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

Status replace(const fs::path& path, std::string_view bytes, mode_t mode, bool sync) {
  const auto context = fmt::format("writing {}", path.string());
  if (!path.has_filename()) return fail(Error("not a file name").context(context));
  const fs::path dir = dir_of(path);
  const fs::path tmp = temp_sibling(dir, path);
  // The sync inside comes before the rename, or a power cut could leave the new name on content
  // that never reached the disk.
  if (auto st = write_temp(tmp, bytes, mode, sync); !st) return fail(std::move(st.error()).context(context));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errno_status(err, context);
  }
  if (!sync) return {};
  if (auto st = sync_dir(dir); !st) return fail(std::move(st.error()).context(context));
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace(path, bytes, mode, true);
}

Status replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace(path, bytes, mode, false);
}

Status sync_file(const fs::path& path) {
  const auto context = fmt::format("syncing {}", path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_status(errno, context);
  Status st = ::fsync(fd) == 0 ? Status{} : fail_errno(errno);
  ::close(fd);
  if (st) st = sync_dir(dir_of(path));
  if (!st) return fail(std::move(st.error()).context(context));
  return {};
}

Status write_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode) {
  const auto context = fmt::format("writing {}", path.string());
  if (!path.has_filename()) return fail(Error("not a file name").context(context));
  const fs::path dir = dir_of(path);
  const fs::path tmp = temp_sibling(dir, path);
  if (auto st = write_temp(tmp, bytes, mode); !st) return fail(std::move(st.error()).context(context));
  // A hard link, unlike rename, fails when `path` exists.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink, which runs either way: after a link the file has two names and only the
  // temporary one goes.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) return errno_status(err, context);
  if (auto st = sync_dir(dir); !st) return fail(std::move(st.error()).context(context));
  return {};
}

void remove_stale_temporaries(const fs::path& dir, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view file : names) {
      const std::string prefix = fmt::format(".{}.tmp.", file);
      // With "state" in `names`, ".state.tmp.812.3" goes while "state" and a bare ".state.tmp."
      // stay; the pid is not compared.
      if (name.starts_with(prefix) && name.size() > prefix.size()) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

Status make_dirs(const fs::path& path, mode_t mode) {
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    // A trailing slash yields an empty part, and the root is never created.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      // mkdir applies the umask, chmod does not.
      if (::chmod(current.c_str(), mode) != 0) return errno_status(errno, current.string());
      continue;
    }
    const int err = errno;
    struct stat st;
    // stat follows links, so a link to a directory passes here; check_owned_dir refuses one as the
    // last part.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errno_status(err == EEXIST ? ENOTDIR : err, current.string());
  }
  return {};
}

Status check_owned_dir(const fs::path& path, uid_t uid, bool narrow_mode) {
  // Owner, mode and the change of mode all go through this descriptor, so they concern one
  // directory even if the path is renamed meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat link;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &link) == 0)
      return fail("{} is {}", path.string(), S_ISLNK(link.st_mode) ? "a symbolic link" : "not a directory");
    return errno_status(err, path.string());
  }
  struct stat st;
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = errno_status(errno, path.string());
  } else if (st.st_uid != uid) {
    result = fail("{} is owned by uid {}, not {}", path.string(), st.st_uid, uid);
  } else if ((st.st_mode & 0777) != 0700) {  // setgid inherited from a parent is harmless
    // A narrower mode lands here too: 0500 is set to 0700 just as 0755 is.
    if (!narrow_mode)
      result = fail("{} has mode {:04o}, expected 0700", path.string(), st.st_mode & 0777);
    else if (::fchmod(fd, 0700) != 0)
      result = errno_status(errno, path.string());
  }
  ::close(fd);
  return result;
}

Status ensure_private_dir(const fs::path& path) {
  if (auto st = make_dirs(path, 0700); !st)
    return fail(std::move(st.error()).context(fmt::format("creating {}", path.string())));
  return check_owned_dir(path, ::geteuid(), true);
}

}  // namespace plaxon::paths

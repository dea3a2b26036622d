// Line counts of untracked files. The names come from git, but the files
// are someone's working tree: a symbolic link (anywhere in the path) is not
// followed, opening never waits for a FIFO's writer, and only a regular
// file is read.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "git/status.hpp"
#include "proc/fd.hpp"

namespace plaxon::git {

namespace {

constexpr std::size_t kBinaryProbe = 8000;

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// `path` below the directory `dir`, refusing every symbolic link on the way;
// where openat2 is missing, only the last component is guarded.
int open_beneath(int dir, const std::string& path) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return ::openat(dir, path.c_str(), kOpenFlags);
}

UntrackedCount count_one(int dir, const std::string& path, std::vector<char>& buffer) {
  proc::UniqueFd fd(open_beneath(dir, path));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::uint64_t lines = 0, read_total = 0;
  char last = '\n';
  for (bool first = true;; first = false) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    if (first && std::memchr(buffer.data(), '\0', std::min(n, kBinaryProbe))) return {std::nullopt, true};
    lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    read_total += n;
    last = buffer[n - 1];
    if (read_total > kMaxCountedBytes) return {};
  }
  if (read_total == 0) return {};
  return {lines + (last == '\n' ? 0 : 1), false};
}

}  // namespace

std::vector<UntrackedCount> count_untracked_lines(const std::filesystem::path& root,
                                                  const std::vector<std::string>& paths) {
  std::vector<UntrackedCount> counts(paths.size());
  if (paths.empty()) return counts;
  proc::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return counts;
  std::vector<char> buffer(kCountChunk);
  for (std::size_t i = 0; i < paths.size(); ++i) counts[i] = count_one(dir.get(), paths[i], buffer);
  return counts;
}

}  // namespace plaxon::git

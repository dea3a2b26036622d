// The whole-file reader (see read_file.hpp).
#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace plaxon {
namespace {

struct OwnedFd {
  int fd;
  ~OwnedFd() { ::close(fd); }
};

Error too_large(std::size_t max_bytes) {
  return Error::errno_error(EFBIG).context(fmt::format("larger than {} bytes", max_bytes));
}

}  // namespace

Result<std::optional<std::string>> read_file(const std::filesystem::path& path, const ReadFileOptions& options) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; a
  // regular file reads as usual.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.follow_link) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno(errno);
  }
  const OwnedFd owned{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) return std::unexpected(too_large(options.max_bytes));
  std::string text;
  // /proc files report a size of 0: the size is a hint, the read goes on to
  // the end of the file.
  text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), options.max_bytes));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > options.max_bytes - text.size())
      return std::unexpected(too_large(options.max_bytes));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace plaxon

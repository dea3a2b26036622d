// Whole-buffer writes (see fd_io.hpp).
#include "base/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace plaxon {

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace plaxon

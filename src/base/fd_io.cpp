// Whole-buffer writes and a passed descriptor (see fd_io.hpp).
#include "base/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void carry_fd(msghdr& msg, OneFdControl& control, int fd) {
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

}  // namespace plaxon

// Whole-buffer writes and a passed descriptor (see fd_io.hpp).
#include "base/fd_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace plaxon {

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    // After a short write the rest follows: 4 of 10 bytes written leaves p 4 further on and 6 to
    // go.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status writev_all(int fd, iovec* iov, std::size_t count) {
  while (count > 0) {
    // Used-up and empty pieces are passed over first, so writev has at least one byte to write.
    if (iov->iov_len == 0) {
      ++iov, --count;
      continue;
    }
    // writev refuses more than IOV_MAX pieces, so a longer array goes out over several rounds.
    const ssize_t n = ::writev(fd, iov, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    // Moves the caller's array past what was written: with pieces of 3 and 5 bytes and n = 4, the
    // first is used up and the second starts 1 byte on with 4 left.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<char*>(iov->iov_base) + step;
      iov->iov_len -= step;
      left -= step;
      if (iov->iov_len == 0) ++iov, --count;
    }
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) { return write_all(fd, bytes.data(), bytes.size()); }

void carry_fd(msghdr& msg, OneFdControl& control, int fd) {
  // Both fields must be set before CMSG_FIRSTHDR, which finds the header through them.
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

}  // namespace plaxon

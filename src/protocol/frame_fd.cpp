// Blocking frame reads and writes on a descriptor. EINTR is retried; a
// non-blocking descriptor that would block is waited for with poll().
#include "protocol/frame_fd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>

#include <string>

namespace plaxon::protocol {

namespace {

/// Waits until `fd` is ready for `events`; false on a poll failure.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

/// One writev, or sendmsg without SIGPIPE when `fd` is a socket.
ssize_t write_some(int fd, iovec* iov, int count, bool& is_socket) {
  if (is_socket) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    is_socket = false;
  }
  return ::writev(fd, iov, count);
}

}  // namespace

Result<std::optional<RawFrame>> read_raw_frame_fd(int fd) {
  FrameReader reader;
  while (!reader.complete()) {
    const auto into = reader.buffer();
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) continue;
      return fail_errno(errno);
    }
    if (n == 0) {
      if (auto error = reader.end_of_stream()) return std::unexpected(std::move(*error));
      return std::nullopt;
    }
    PLAXON_TRY(reader.commit(static_cast<std::size_t>(n)));
  }
  return reader.take();
}

Result<std::optional<Frame>> read_frame_fd(int fd) {
  PLAXON_TRY_ASSIGN(auto raw, read_raw_frame_fd(fd));
  if (!raw) return std::nullopt;
  PLAXON_TRY_ASSIGN(Frame frame, decode_frame(std::move(*raw)));
  return frame;
}

Status write_frame_fd(int fd, FrameKind kind, std::span<const std::uint8_t> payload) {
  PLAXON_TRY_ASSIGN(auto header, encode_frame_header(kind, payload.size()));
  iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  iovec* next = iov;
  int count = payload.empty() ? 1 : 2;
  bool is_socket = true;
  while (count > 0) {
    const ssize_t n = write_some(fd, next, count, is_socket);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT)) continue;
      return fail_errno(errno);
    }
    if (n == 0) return std::unexpected(Error::io(make_error_code(FrameErrc::WriteZero)));
    // Drop what was written from the front of the vector.
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
}

Status write_control_frame_fd(int fd, const Control& message) {
  const std::string json = control_to_json(message);
  return write_frame_fd(fd, FrameKind::Control,
                        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace plaxon::protocol

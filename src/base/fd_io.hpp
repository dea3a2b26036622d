// Writing whole buffers to a descriptor, restarting after EINTR and after
// short writes, and a descriptor passed along a Unix socket's message. The
// one copy for every module.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace plaxon {

/// Writes every byte of `bytes` to `fd` (blocking descriptors; EAGAIN is an
/// error). Error: the errno of the failed write.
Status write_all(int fd, std::string_view bytes);
Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, const void* data, std::size_t size);
/// Writes every byte of the `count` pieces at `iov` (which it may change).
Status writev_all(int fd, iovec* iov, std::size_t count);

/// Room for one descriptor in a message's control data.
struct OneFdControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};

/// Makes `msg` carry `fd` (SCM_RIGHTS) in `control`, which must outlive the
/// sendmsg.
void carry_fd(msghdr& msg, OneFdControl& control, int fd);

}  // namespace plaxon

// Descriptors passed over Unix sockets (SCM_RIGHTS) beside a payload that
// each caller frames its own way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

namespace simplat::FdPassing {

/// The most descriptors one message carries.
inline constexpr std::size_t maximumDescriptors = 3;

/// One sendmsg of `data` with `descriptors` attached (none when empty);
/// sendmsg's result. More than maximumDescriptors fails with EINVAL.
ssize_t send(int socket, const void* data, std::size_t size, std::span<const int> descriptors, int flags);

/// One recvmsg into `data` (MSG_CMSG_CLOEXEC added to `flags`); recvmsg's
/// result. The descriptors that came with it are appended to `descriptors`,
/// also when no payload came; the caller owns them.
ssize_t receive(int socket, void* data, std::size_t size, std::vector<int>& descriptors, int flags);

/// Closes every descriptor in `descriptors` from index `from` on and drops them.
void closeFrom(std::vector<int>& descriptors, std::size_t from);

}  // namespace simplat::FdPassing

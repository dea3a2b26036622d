/*
 * Wraps sendmsg and recvmsg so that a payload and a few descriptors travel in one message. Both
 * directions use a control buffer sized for maximumDescriptors, and received descriptors pile up
 * in the caller's vector, which closeFrom later trims.
 */
#include "platform/FdPassing.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace simplat::FdPassing {

ssize_t send(int socket, const void* data, std::size_t size, std::span<const int> descriptors, int flags) {
  if (descriptors.size() > maximumDescriptors) {
    errno = EINVAL;
    return -1;
  }
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumDescriptors)] = {};
  if (!descriptors.empty()) {
    message.msg_control = control;
    // The length covers the descriptors really attached, not the whole buffer, so the kernel
    // doesn't parse the zeroed rest as another header.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  return ::sendmsg(socket, &message, flags);
}

ssize_t receive(int socket, void* data, std::size_t size, std::vector<int>& descriptors, int flags) {
  iovec part{data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumDescriptors)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's fork
  // and exec could inherit them.
  ssize_t got = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header, so that is taken off first: two descriptors leave 8 bytes, and
    // 8 / 4 gives 2.
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    std::size_t at = descriptors.size();
    descriptors.resize(at + count);
    std::memcpy(descriptors.data() + at, CMSG_DATA(header), count * sizeof(int));
  }
  return got;
}

void closeFrom(std::vector<int>& descriptors, std::size_t from) {
  for (std::size_t i = from; i < descriptors.size(); ++i) ::close(descriptors[i]);
  // Without the test, resize would lengthen a shorter list with zeros, which read as descriptor 0;
  // DisplayChannel::receive passes 1 even for an empty list.
  if (from < descriptors.size()) descriptors.resize(from);
}

}  // namespace simplat::FdPassing

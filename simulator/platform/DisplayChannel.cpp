#include "platform/DisplayChannel.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace simplat::DisplayChannel {
namespace {

constexpr std::size_t maximumMessage = 64 * 1024;

bool address(const std::string& name, sockaddr_un& out, socklen_t& length) {
  out = {};
  out.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof out.sun_path) return false;
  std::memcpy(out.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

std::string socketName(const std::string& udid) { return "simplat/" + udid + "/io"; }

int listen(const std::string& udid) {
  sockaddr_un where;
  socklen_t length;
  if (!address(socketName(udid), where, length)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect(const std::string& udid) {
  sockaddr_un where;
  socklen_t length;
  if (!address(socketName(udid), where, length)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send(int socket, const std::string& json, int descriptor, bool wait) {
  iovec io{const_cast<char*>(json.data()), json.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) == static_cast<ssize_t>(json.size());
}

std::optional<DisplayChannelMessage> receive(int socket) {
  std::vector<char> buffer(maximumMessage);
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  auto received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (received <= 0) return std::nullopt;
  DisplayChannelMessage out{std::string(buffer.data(), static_cast<std::size_t>(received)), -1};
  for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&out.descriptor, CMSG_DATA(header), sizeof(int));
    }
  }
  return out;
}

}  // namespace simplat::DisplayChannel

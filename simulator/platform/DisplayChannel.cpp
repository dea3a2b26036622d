/*
 * Sets up both ends of a local packet connection and moves one JSON text per packet over it, with
 * an optional descriptor. Listener and client derive the same address from the UDID, so they meet
 * without a file on disk. Sending and receiving then go through FdPassing on the connected socket,
 * where SOCK_SEQPACKET keeps message boundaries and no length prefix is needed.
 */
#include "platform/DisplayChannel.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/FdPassing.hpp"

namespace simplat::DisplayChannel {
namespace {

constexpr std::size_t maximumMessage = 64 * 1024;

// The zeroed first byte of sun_path, with the name copied in after it, makes the address abstract.
// The length must count just the bytes used, because trailing zeros would become part of an
// abstract name. Names over 107 bytes are refused.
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
  std::span<const int> attached;
  if (descriptor >= 0) attached = std::span(&descriptor, 1);
  return FdPassing::send(socket, json.data(), json.size(), attached, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) ==
         static_cast<ssize_t>(json.size());
}

std::optional<DisplayChannelMessage> receive(int socket) {
  std::vector<char> buffer(maximumMessage);
  std::vector<int> descriptors;
  auto received = FdPassing::receive(socket, buffer.data(), buffer.size(), descriptors, 0);
  if (received <= 0) {
    FdPassing::closeFrom(descriptors, 0);
    return std::nullopt;
  }
  DisplayChannelMessage out{std::string(buffer.data(), static_cast<std::size_t>(received)), -1};
  if (!descriptors.empty()) out.descriptor = descriptors.front();
  // The first descriptor now belongs to the caller; further ones are closed so that they don't
  // leak.
  FdPassing::closeFrom(descriptors, 1);
  return out;
}

}  // namespace simplat::DisplayChannel

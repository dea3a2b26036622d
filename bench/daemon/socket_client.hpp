// Blocking helpers the daemon benchmark drivers share: connecting to the
// daemon's socket and reading its next control frame.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "protocol/control.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::bench {

/// A connected socket, or -1.
inline int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The next control frame, skipping others; nothing at end of stream.
inline std::optional<protocol::Control> next_control(int fd) {
  for (;;) {
    auto frame = protocol::read_frame_fd(fd);
    if (!frame || !*frame) return std::nullopt;
    if (auto* c = (*frame)->get<protocol::Control>()) return *c;
  }
}

}  // namespace plaxon::bench

// Blocking helpers the daemon benchmark drivers share: starting a daemon of
// its own, connecting to its socket and reading its next control frame.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

/// A daemon started by start_daemon: pid -1 when it never accepted.
struct StartedDaemon {
  pid_t pid = -1;
  std::filesystem::path socket;
};

/// Points this process's environment at private directories under `root`,
/// starts `plaxond serve` there (standard error to root/daemon.err) and
/// waits up to 10 s until its socket accepts.
inline StartedDaemon start_daemon(const char* plaxond, const std::filesystem::path& root) {
  for (const char* dir : {"run", "state", "home"}) std::filesystem::create_directories(root / dir);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("PLAXOND_SOCK");
  StartedDaemon started{-1, root / "run" / "plaxond" / "plaxond.sock"};
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    const int err = ::open((root / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(err, 2);
    ::execl(plaxond, "plaxond", "serve", nullptr);
    ::_exit(127);
  }
  int probe = -1;
  for (int i = 0; i < 500 && (probe = connect_to(started.socket)) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (probe < 0) return started;
  ::close(probe);
  started.pid = daemon;
  return started;
}

/// The next control frame, skipping others; nothing at end of stream.
inline std::optional<protocol::Control> next_control(int fd) {
  for (;;) {
    auto frame = protocol::read_frame_fd(fd);
    if (!frame || !*frame) return std::nullopt;
    if (auto* c = (*frame)->get<protocol::Control>()) return *c;
  }
}

/// A connection that said hello as `client` and was answered, or -1.
inline int say_hello(const std::filesystem::path& socket, std::string_view client, std::vector<std::string> caps = {}) {
  const int fd = connect_to(socket);
  if (fd < 0) return -1;
  protocol::control::Hello h;
  h.client = std::string(client);
  h.caps = std::move(caps);
  if (!protocol::write_control_frame_fd(fd, protocol::Control(h)) || !next_control(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A new session running `argv`: its id, or nothing when it was not made.
inline std::optional<std::string> create_session(const std::filesystem::path& socket, std::string_view client,
                                                 std::vector<std::string> argv) {
  const int fd = say_hello(socket, client);
  if (fd < 0) return std::nullopt;
  protocol::control::Create request;
  request.spec.argv = std::move(argv);
  request.seq = 1;
  (void)protocol::write_control_frame_fd(fd, protocol::Control(request));
  auto reply = next_control(fd);
  ::close(fd);
  const auto* created = reply ? reply->get_if<protocol::control::Created>() : nullptr;
  if (!created) return std::nullopt;
  return created->id;
}

}  // namespace plaxon::bench

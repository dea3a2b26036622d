// The blocking steps of serve start-up, each usable on its own: the log file
// with rotation, the descriptor limit, the serve lock, and binding the socket
// (probing and replacing only a stale socket). The order they run in is
// serve.cpp's; the loop that uses the listener is serve_loop.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"
#include "proc/fd.hpp"

namespace plaxon::daemon {

namespace fs = std::filesystem;

/// The log is rotated when it has at least this many bytes.
inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;
/// Old generations kept: "plaxond.log.1" to "plaxond.log.3".
inline constexpr int kLogGenerations = 3;

/// Shifts the generations when the log is at least kLogRotateBytes; every
/// error is ignored.
void rotate_log(const fs::path& log);

/// When standard error is the null device, points standard output and error
/// at the log (rotated first, 0600, with a start banner). Reports its own
/// failure on standard error and carries on.
void redirect_log_if_detached(const paths::Environment& env);

/// The soft limits to try, in order: 65536 and 10240 capped at `hard`, each
/// kept only above `soft` and not repeated.
std::vector<std::uint64_t> fd_limit_candidates(std::uint64_t soft, std::uint64_t hard);

/// Raises the soft descriptor limit; reports failures, never fails.
void raise_fd_limit();

/// Opens "plaxond.lock" in `dir` (0600) and locks it exclusively without
/// waiting. Error "another plaxond is starting or serving this channel (lock
/// held at {})" when someone else holds it.
Result<proc::UniqueFd> take_serve_lock(const fs::path& dir);

/// Binds a listening Unix socket at `path` (mode 0600). When something is
/// there already it is probed: a live daemon or a file that is not a socket
/// is refused, a stale socket is replaced.
Result<proc::UniqueFd> bind_daemon_socket(const fs::path& path);

/// Binds and listens at `path` without probing; sets mode 0600.
Result<proc::UniqueFd> bind_listener(const fs::path& path);

/// The inode of the file at `path` (links followed), or none.
std::optional<ino_t> socket_identity(const fs::path& path);

/// Removes the socket file only when its inode is still `identity`. A file
/// that is already gone is not an error.
Status remove_socket_if_ours(const fs::path& path, std::optional<ino_t> identity);

}  // namespace plaxon::daemon

// Descriptor flag changes: each reads the flags and writes them back with one
// bit changed, never a constant, so other flags (O_RDWR…) are kept.
#pragma once

#include "base/error.hpp"
#include "proc/fd.hpp"

namespace plaxon::pty {

/// Adds FD_CLOEXEC. Errors "F_GETFD: {}", "F_SETFD FD_CLOEXEC: {}".
Status set_cloexec(int fd);
/// The name session creation uses for set_cloexec on the pty master.
inline Status check_fd_flags(int fd) { return set_cloexec(fd); }

/// Adds O_NONBLOCK. Errors "F_GETFL: {}", "F_SETFL O_NONBLOCK: {}".
Status set_nonblocking(int fd);

/// Removes FD_CLOEXEC. Errors "F_GETFD on {}: {}", "clearing FD_CLOEXEC on {}: {}".
Status clear_cloexec(int fd);

/// A duplicate of `fd` with close-on-exec clear, to survive the exec of a new
/// daemon image. Error "duplicating descriptor {}: {}", or clear_cloexec's.
Result<proc::UniqueFd> dup_for_handoff(int fd);

}  // namespace plaxon::pty

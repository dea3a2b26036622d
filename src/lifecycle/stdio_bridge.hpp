// `plaxond stdio`: connects to this machine's daemon (starting it when
// nobody listens) and relays bytes between the standard streams and the
// socket, unchanged, until either side ends. Nothing is written to the
// output before the relay starts.
#pragma once

#include "base/error.hpp"
#include "lifecycle/locate.hpp"
#include "paths/environment.hpp"

namespace plaxon::lifecycle {

/// Copies `in_fd` to `socket_fd` and `socket_fd` to `out_fd` at once, 8 KiB
/// at a time, until either copy ends (end of stream or an error); then shuts
/// the socket down. The descriptors stay open; SIGPIPE is ignored from here
/// on so a closed output ends the copy instead of the process. Fails,
/// having copied nothing, when the input's thread cannot start.
Status relay(int in_fd, int out_fd, int socket_fd);

/// The whole subcommand: connect_or_start_daemon on daemon_socket_path(env),
/// then relay(in_fd, out_fd). Success whenever the relay ran.
Status run_stdio_bridge(const paths::Environment& env = paths::Environment::current(),
                        const ProgramPlace& place = ProgramPlace::current(), int in_fd = 0, int out_fd = 1);

}  // namespace plaxon::lifecycle

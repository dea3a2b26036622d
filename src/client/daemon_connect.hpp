// Reaching this machine's daemon: connect to its socket and, when nobody
// listens there, start it (through its systemd user unit when one
// supervises it, else by running its "serve" detached) and retry 50 times,
// 40 ms apart. No hello is said here (hello.hpp).
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"

namespace plaxon::client {

using DaemonStream = boost::asio::local::stream_protocol::socket;

/// The daemon socket path, refusing a fallback runtime directory (no
/// `XDG_RUNTIME_DIR`, no `PLAXOND_SOCK`) that exists but is not a private
/// directory of this user (another user could stand in for the daemon).
Result<std::filesystem::path> daemon_socket_path();

/// " — the OS denied the connection, …" for EACCES and EPERM, else "".
const char* sandbox_suffix(int err);

/// One connection attempt, tried again for up to 2 s while the daemon's
/// queue of connections is full (EAGAIN); the error keeps the system's
/// error code.
boost::asio::awaitable<Result<DaemonStream>> connect_socket(const std::filesystem::path& path);

/// A stream connected to the daemon socket, starting the daemon when the
/// socket is missing or refuses. Errors: "connecting to plaxond at {}
/// failed: {}{}", the start's failures, "could not reach plaxond at {}".
boost::asio::awaitable<Result<DaemonStream>> connect_or_start_daemon();

}  // namespace plaxon::client

// Reaching this machine's daemon from a starter (the daemon's stdio bridge,
// the client): connect to its socket and, when the socket is missing or
// refuses, start the daemon (through its systemd user unit when one
// supervises it, else its "serve" detached into a new session) and retry 50
// times, 40 ms apart. Blocking; async callers run it on a worker thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/error.hpp"
#include "lifecycle/locate.hpp"
#include "paths/environment.hpp"
#include "proc/fd.hpp"

namespace plaxon::lifecycle {

inline constexpr int kStartAttempts = 50;
inline constexpr auto kStartPause = std::chrono::milliseconds(40);
/// How long a starter waits for the detaching process to exit.
inline constexpr auto kDetachLimit = std::chrono::seconds(5);

/// The daemon socket of `env`, refusing a fallback runtime directory (no
/// `XDG_RUNTIME_DIR`, no `PLAXOND_SOCK`, so under a shared temporary
/// directory) that exists but is not a private directory of `uid`: another
/// user could have put a socket of theirs there. Error: "refusing the
/// runtime dir {}" with the cause.
Result<std::filesystem::path> daemon_socket_path(const paths::Environment& env, uid_t uid = ::getuid());

/// One blocking connection attempt to a Unix socket; the error keeps the
/// system's error code.
Result<proc::UniqueFd> connect_unix(const std::filesystem::path& path);

/// The hint for EACCES and EPERM (" — the OS denied the connection, …"),
/// else "".
const char* sandbox_hint(int err);

/// Runs `binary serve` with all standard streams on the null device and
/// exactly `env`, in a new session, detached by a second fork; waits for the
/// intermediate process to exit, at most `detach_limit` (past it the start
/// goes on: the daemon may be listening all the same). Errors: "starting
/// plaxond daemon", "waiting for the daemon to detach".
Status start_daemon_detached(const std::filesystem::path& binary, const paths::Environment& env,
                             std::chrono::milliseconds detach_limit = kDetachLimit);

/// `systemctl --user start {unit}`. Errors: run_systemctl's, "the daemon is
/// supervised by systemd, but `systemctl --user start {}` failed: {}".
Status start_through_systemd(const paths::Environment& env);

/// `systemctl --user start {unit}` when the unit supervises the daemon, else
/// the located binary detached. Errors: run_systemctl's, "the daemon is
/// supervised by systemd, but `systemctl --user start {}` failed: {}",
/// "locating plaxond binary", start_daemon_detached's.
Status start_daemon(const paths::Environment& env, const ProgramPlace& place);

/// The daemon serves only from a socket directory of this user with mode
/// 0700 (unless PLAXOND_SOCK names the socket); an existing one that is
/// not fails with why, as "plaxond cannot serve from {}: {}; ...".
Status check_socket_dir(const paths::Environment& env, uid_t uid = ::getuid());

/// A connected socket, starting the daemon when the socket is missing or
/// refuses; check_socket_dir's error comes before any start. Errors: "connecting to plaxond at {} failed: {}{}",
/// start_daemon's, "could not reach plaxond at {}".
Result<proc::UniqueFd> connect_or_start_daemon(const std::filesystem::path& socket, const paths::Environment& env,
                                               const ProgramPlace& place);

}  // namespace plaxon::lifecycle

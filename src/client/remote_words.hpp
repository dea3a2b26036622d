// Where the client expects the two programs to live, here and on other
// machines, and the command words that run them there. Both programs live
// in ".local/bin" under the user's home as "plaxon" and "plaxond".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "paths/environment.hpp"

namespace plaxon::client {

/// `PLAXOND_REMOTE_BIN` when set (any value), else "$HOME/.local/bin/plaxond"
/// with "$HOME" left for the remote shell.
std::string remote_daemon_path(const paths::Environment& env = paths::Environment::current());

/// "plaxon" beside the remote daemon when its file name is exactly "plaxond".
std::optional<std::string> remote_client_beside_daemon(const paths::Environment& env = paths::Environment::current());

/// A remote path for a shell command line: a leading "$HOME/" or "~/" stays
/// as it is so the remote shell expands it; the rest is quoted.
std::string quote_remote_path(std::string_view path);

/// The remote client's path, quoted with quote_remote_path: beside the
/// daemon, named "plaxon".
std::string remote_client_path(const paths::Environment& env = paths::Environment::current());

/// The command prefix that runs the client on the remote machine: the
/// client beside a daemon named "plaxond", else "PLAXOND_BIN=<daemon>
/// <client>"; both paths quoted with quote_remote_path.
std::string remote_client_invocation(const paths::Environment& env = paths::Environment::current());

}  // namespace plaxon::client

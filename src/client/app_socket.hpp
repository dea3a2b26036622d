// The desktop app's control socket: one JSON request line per connection,
// one reply, read until the app closes the connection or the time limit
// passes. The app lies outside this system; the client relies only on the
// socket path, the request form and the reply rules here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "client/reporting.hpp"
#include "paths/environment.hpp"
#include "proc/fd.hpp"

namespace plaxon::client {

/// `HOME`/Library/Application Support/<bundle id>/"app.sock" when that is a
/// socket, else "session-control.sock" there when that one is, else the
/// "app.sock" path.
std::filesystem::path app_socket_path(std::string_view bundle_id,
                                      const paths::Environment& env = paths::Environment::current());

/// The path when it is a socket; else none, and "plaxon: app is not running
/// (no control socket at {})" on standard error (the caller's status is 1).
std::optional<std::filesystem::path> require_app_socket(std::string_view bundle_id);

/// `lsof -t` names a process that holds the path (or its canonical path) open.
bool socket_held(const std::filesystem::path& path);

/// `PLAXON_CLI_TIMEOUT` in whole seconds; 15 when unset or not a number.
std::uint64_t cli_timeout_secs(const paths::Environment& env = paths::Environment::current());
bool cli_timeout_set(const paths::Environment& env = paths::Environment::current());

/// A JSON string literal of `text` without one trailing line feed; every
/// character below 0x20 is escaped.
std::string app_json_string(std::string_view text);

/// `PWD` when it names the working directory, else the working directory,
/// else "".
std::string caller_cwd();

struct AppRequest {
  std::string op;
  std::string format;  ///< "json" or "text"
  std::string target;
  std::string agent;
  std::string text;
  std::string extra;  ///< further members, already JSON, without braces
};

/// The request object, without a trailing newline.
std::string app_request_line(const AppRequest& request, const paths::Environment& env = paths::Environment::current());

namespace app {
struct Reply {
  std::string text;
};
struct NotRunning {
  std::filesystem::path path;
  bool refused = false;  ///< a socket file that nobody holds
};
/// A failure whose message was already printed on standard error.
struct Reported {};
}  // namespace app
using AppResult = std::variant<app::Reply, app::NotRunning, app::Reported>;

/// Sends the request and reads the reply within `timeout_secs`.
AppResult app_request(std::string_view bundle_id, std::uint64_t timeout_secs, const AppRequest& request);

/// Prints the reply (or the not-running messages) and classifies it.
AppOutcome print_app_reply(const AppResult& result, std::string_view format, std::string_view extra);

/// app_request (agent empty), then print_app_reply.
AppOutcome app_call(std::string_view bundle_id, std::uint64_t timeout_secs, AppRequest request);

/// Connects to the app socket at `path` and sends `line`, each within
/// `secs` (0: as long as it takes): the connected socket, or the errno
/// (EAGAIN: the app took neither the connection nor the line in time).
std::variant<proc::UniqueFd, int> open_app_stream(const std::filesystem::path& path, std::uint64_t secs,
                                                  const std::string& line);

/// A connection to the app socket succeeds, or it is refused while some
/// process still holds the socket, or it fails otherwise (a sandbox).
bool app_is_running(std::string_view bundle_id);

}  // namespace plaxon::client

// `plaxond status`: builds the NodeStatus of this machine (the daemon
// program and its version, the client beside it, the daemon on the socket
// with its sessions, the host id, the supervisor) and prints it. Best
// effort: only an undeterminable socket path fails. Every outside step is
// bounded: each --version run, the connection and the hello-and-list
// exchange get `limit` each.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "lifecycle/locate.hpp"
#include "lifecycle/node_status.hpp"
#include "paths/environment.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::lifecycle {

struct StatusContext {
  paths::Environment env = paths::Environment::current();
  ProgramPlace place = ProgramPlace::current();
  /// The product version string; the hello names the client "plaxond-cli/{}".
  std::string product_version;
  std::chrono::milliseconds limit = std::chrono::seconds(5);
};

/// A session as the reports show it.
SessionSummary summarize_session(const protocol::SessionInfo& info);

/// The first word of `output` that is MAJOR.MINOR.PATCH with an optional
/// "+BUILD" (unsigned decimal numbers), as it stands.
std::optional<std::string> version_word(std::string_view output);

/// version_word of what `program --version` prints when it exits 0 within
/// `limit` (killed past it); none otherwise.
std::optional<std::string> binary_version(const std::filesystem::path& program, const paths::Environment& env,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5));

/// The daemon program that locate_daemon_binary finds, with its version;
/// two empty strings when none is found.
BinaryStatus daemon_binary_status(const StatusContext& ctx);

/// The report, given the daemon program's status. Fails only when
/// daemon_socket_path fails.
Result<NodeStatus> check_daemon_hello(const BinaryStatus& binary, const StatusContext& ctx);

/// The subcommand: the report as text, or as JSON with `json`, on `out_fd`.
Status run_status(bool json, const StatusContext& ctx, int out_fd = 1);

}  // namespace plaxon::lifecycle

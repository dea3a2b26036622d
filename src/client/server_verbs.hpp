// The `server` verbs that manage this machine's daemon: status, logs, stop,
// handoff and the systemd user service. Each finds the daemon by its socket
// and, where it must act on the process, by that socket's peer credential,
// never by a process name.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "client/daemon_connect.hpp"
#include "client/dispatch.hpp"

namespace plaxon::client {

inline constexpr std::chrono::seconds kServerLimit{5};

/// The pid behind a connected daemon socket (SO_PEERCRED); none when the
/// query fails or gives 0 or less.
std::optional<int> daemon_peer_pid(DaemonStream& stream);

/// A connection within 5 seconds; none on any error or time-out, silently.
boost::asio::awaitable<std::optional<DaemonStream>> try_connect_daemon(const std::filesystem::path& socket);

Status run_server_status(const ServerStatus& args);
/// Status 3 when it refuses to stop a daemon whose sessions are busy.
boost::asio::awaitable<Exit> run_server_stop(const ServerStop& args);
boost::asio::awaitable<Status> run_server_handoff(const ServerHandoff& args);

/// The lines to print: the whole text with `count` 0, else its last `count`
/// lines (a final line without a line end counts).
std::vector<std::string> last_lines(std::string_view text, std::uint64_t count);
/// Runs until an error when following.
Status run_server_logs(const ServerLogs& args);

/// The unit file for the daemon at `daemon_path`; `channel` is empty on the
/// default channel; `socket` is PLAXOND_SOCK of the installing environment.
std::string systemd_unit_text(std::string_view daemon_path, std::string_view channel,
                              const std::optional<std::string>& socket);
boost::asio::awaitable<Status> run_server_service(const ServerService& args);

}  // namespace plaxon::client

// `server status`, which is the daemon's own status report
// (lifecycle/status_report) run from the client.
#include "client/server_verbs.hpp"

#include <sys/socket.h>

#include "client/version_text.hpp"
#include "client/within.hpp"
#include "lifecycle/status_report.hpp"

namespace plaxon::client {
namespace asio = boost::asio;

// The kernel supplies these credentials, so the daemon need not cooperate. A pid of 0 can appear
// when the peer lives in another pid namespace, and kill() would take 0 as the caller's own
// process group.
std::optional<int> daemon_peer_pid(DaemonStream& stream) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return std::nullopt;
  return cred.pid;
}

asio::awaitable<std::optional<DaemonStream>> try_connect_daemon(const std::filesystem::path& socket) {
  auto connected = co_await within(kServerLimit, connect_socket(socket));
  // The outer result is empty on a time-out, the inner on a connect error; both become none.
  if (!connected || !*connected) co_return std::nullopt;
  co_return std::move(**connected);
}

Status run_server_status(const ServerStatus& args) {
  lifecycle::StatusContext ctx;
  ctx.product_version = std::string(kProductVersion);
  ctx.limit = kServerLimit;
  return lifecycle::run_status(args.json, ctx);
}

}  // namespace plaxon::client

// `plaxon server tailscale on|off|logout|status`: the client writes the
// wanted settings and the one-time auth key (src/tailnet/files.hpp), makes
// sure a daemon runs to act on them, and follows "tailscale-status.json".
// Only `logout` runs the helper itself, once the daemon stopped its node.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "tailnet/files.hpp"

namespace plaxon::client {

boost::asio::awaitable<Status> run_tailscale(const TailscaleCommand& command);

/// 1 to 63 ASCII letters, digits or "-", not starting or ending with "-".
bool valid_device_name(std::string_view name);

/// The text report of `tailscale status`.
std::string tailnet_status_text(bool enabled, const std::optional<tailnet::TailnetStatus>& status);

}  // namespace plaxon::client

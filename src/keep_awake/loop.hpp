// The keep-awake task of `serve` under the macOS rules.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "keep_awake/lease.hpp"
#include "session/services.hpp"

namespace plaxon::keep_awake {

/// Evaluates at once, then on every 60-second tick and on every "status",
/// "session_exited" or "roster" event (or lost events); returns when the
/// event broadcast closes. Started once and detached.
boost::asio::awaitable<void> keep_awake_loop(session::SessionServices services, Tools tools = {});

}  // namespace plaxon::keep_awake

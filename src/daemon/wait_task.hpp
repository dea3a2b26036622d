// The task of a "wait" request: answers once, when the session's status
// becomes one of the awaited words, when it exits (if "exited" is awaited),
// or at the time limit; or not at all, when its connection ends on a
// protocol error first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "daemon/context.hpp"
#include "daemon/outbound.hpp"

namespace plaxon::daemon {

boost::asio::awaitable<void> wait_for_status(std::string target, std::vector<std::string> until,
                                             std::uint64_t timeout_ms, std::optional<std::uint64_t> seq,
                                             OutboundSender queue, DaemonContext daemon,
                                             std::shared_ptr<EndSignal> ending);

}  // namespace plaxon::daemon

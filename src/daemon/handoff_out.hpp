// The outgoing handoff, run by the serve loop for a request that the
// dispatcher accepted: collect every session's carried state, write the
// blob, and replace the program image with the new binary. Anything that
// fails before the exec succeeds puts the sessions back.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.hpp"

namespace plaxon::daemon {

struct HandoffJob {
  DaemonContext daemon;
  int listener_fd = -1;
  std::filesystem::path socket_dir;
  std::string target;
};

/// Returns only when the handoff was aborted and every session is back.
/// When sessions could not be put back the process exits with status 1.
boost::asio::awaitable<void> run_handoff(HandoffJob job);

/// How long every session together has to hand over its terminal (under
/// ThreadSanitizer, which runs the daemon many times slower and stalls it
/// for about a second at times, ten times as long).
#if defined(__SANITIZE_THREAD__)
inline constexpr auto kCarryLimit = std::chrono::seconds(20);
#else
inline constexpr auto kCarryLimit = std::chrono::seconds(2);
#endif

}  // namespace plaxon::daemon

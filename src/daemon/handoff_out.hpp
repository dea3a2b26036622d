// The outgoing handoff, run by the serve loop for a request that the
// dispatcher accepted: collect every session's carried state, write the
// blob, and replace the program image with the new binary. Anything that
// fails before the exec succeeds puts the sessions back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/context.hpp"

namespace plaxon::daemon {

struct HandoffJob {
  DaemonContext daemon;
  int listener_fd = -1;
  std::filesystem::path socket_dir;
  std::string target;
};

/// Points of a start with --handoff where a test build of the daemon
/// injects its faults: right after the way back is armed, before the
/// start-up steps, after them (before a session is taken over), before
/// each session is started, and once a give-back has begun.
enum class StartPoint { armed, before_prepare, prepared, adopting, giving_back };

/// Failures a test build of the daemon injects through this interface
/// before it serves; the product sets none.
struct HandoffFaults {
  /// Runs at each point of a start with --handoff; an error fails the
  /// start there.
  std::function<Status(StartPoint)> at_start;
};
void inject_handoff_faults(HandoffFaults faults);
/// The injected fault of `point`, if any.
Status start_fault(StartPoint point);

/// Why the last handoff did not happen while this image serves on (told to
/// clients in the hello); none once a handoff begins again.
std::optional<std::string> handoff_failure();
void note_handoff_failure(std::optional<std::string> why);

/// Returns only when the handoff was aborted and every session is back.
/// When sessions could not be put back the process exits with status 1.
boost::asio::awaitable<void> run_handoff(HandoffJob job);

/// How long every session together has to hand over its terminal.
inline constexpr auto kCarryLimit = std::chrono::seconds(2);

}  // namespace plaxon::daemon

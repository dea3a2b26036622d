// Taking over after a handoff (serve --handoff FD): reading the blob, the
// carried listener, and adopting every carried session. Also putting
// sessions back into this image when an outgoing handoff is aborted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/context.hpp"
#include "handoff/blob.hpp"
#include "proc/fd.hpp"
#include "session/carry.hpp"

namespace plaxon::daemon {

/// Reads the blob on the `--handoff` descriptor (which must be open).
Result<handoff::CarriedBlob> read_carried_blob(int fd);

/// Takes over the carried listening socket: it must be a listening Unix
/// socket; it is made close-on-exec and non-blocking.
Result<proc::UniqueFd> adopt_carried_listener(int fd);

/// The blob's sessions paired with their bodies, in header order.
std::vector<session::CarriedStart> carried_starts(handoff::CarriedBlob& blob);

/// Starts one carried session and registers it under its id (replacing a
/// handle of that id). Errors under "adopting session".
Status adopt_session(const DaemonContext& daemon, session::CarriedStart start);

/// New image: adopts every carried session in order; a session that fails
/// is reported and buried as "daemon_lost"; then the completion line, and
/// every adopted session no pane shows is placed in the view.
/// `given_back`: the blob came back from a new image that did not start,
/// for this reason.
void adopt_carried_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions,
                            const std::string& from_build, const std::optional<std::string>& given_back = {});

/// The way back for a handoff start that fails before it serves: the blob's
/// sessions, with `listener` (a duplicate of the carried listener), staged
/// for the image that wrote the blob, run again from the descriptor it
/// names.
struct GiveBack {
  int image = -1;
  proc::UniqueFd staging;
  /// The descriptors the previous image is handed: listener, staging file,
  /// masters.
  std::vector<int> keep;
  std::vector<std::string> args;
  /// The log line of the give-back.
  std::string message;
};

/// Writes the blob to give back, saying `why`, to a staging file in
/// `socket_dir`.
Result<GiveBack> prepare_give_back(const handoff::CarriedBlob& carried, int listener, std::string why,
                                   const std::filesystem::path& socket_dir);

/// Runs the previous image with `back`; returns only when that cannot be
/// done, with the reason.
Error exec_give_back(const GiveBack& back);

/// A start that failed with `why`: prepares and runs the give-back.
Error give_back_sessions(const handoff::CarriedBlob& carried, int listener, const Error& why,
                         const std::filesystem::path& socket_dir);

/// Until disarmed, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
/// gives the sessions back, with a blob prepared now that says the new image
/// crashed while starting, instead of ending the process with them.
Status arm_give_back_on_crash(const handoff::CarriedBlob& carried, int listener,
                              const std::filesystem::path& socket_dir);

/// The signals' earlier dispositions again; the prepared blob is dropped.
void disarm_give_back_on_crash();

/// Aborted handoff: adopts each item again, then clears the view's frozen
/// flag and the registry's draining flag. Returns the ids that could not be
/// put back.
std::vector<std::string> put_back_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions);

}  // namespace plaxon::daemon

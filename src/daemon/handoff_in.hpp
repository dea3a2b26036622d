// Taking over after a handoff (serve --handoff FD): reading the blob, the
// carried listener, and adopting every carried session. Also putting
// sessions back into this image when an outgoing handoff is aborted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/context.hpp"
#include "handoff/blob.hpp"
#include "proc/fd.hpp"
#include "proc/lost_program.hpp"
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

/// Carried sessions started in this image that have not yet read or
/// written anything of their terminals: the lanes they run on are held.
struct AdoptedSessions {
  /// The descriptors the blob names, untouched: the sessions run on
  /// duplicates, so that a start that fails can still give these back.
  std::vector<proc::UniqueFd> carried_fds;
  std::function<void()> release_lanes;
  struct Refused {
    std::string id, why;
    proc::LostProgram program;
  };
  /// Sessions refused (their reason logged), to be buried once they are
  /// this image's and their programs ended; their terminals are closed.
  std::vector<Refused> refused;
  std::size_t adopted = 0;
};

/// New image: starts every carried session in order, with every fallible
/// step of it done here. A session whose record does not hold (not a
/// terminal, claimed twice) is refused and logged. Any other failure of a
/// session fails the whole adoption when `all_or_none` (the way back is
/// armed: nothing of a session was touched, and a program is not killed);
/// otherwise only that session is refused. Every adopted session no pane
/// shows is placed in the view.
Result<AdoptedSessions> adopt_carried_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions,
                                               bool all_or_none);

/// What the hello tells of a handoff that did not happen for `why`: how
/// many of the carried sessions came back, and each one lost with its
/// reason.
std::string given_back_text(const std::string& why, const AdoptedSessions& adopted);

/// The sessions are this image's from here (the way back is disarmed):
/// the carried descriptors are closed, the sessions run, the refused ones
/// are buried as "daemon_lost" and their programs hung up (killed after the
/// hang-up grace when they run on), and the completion line is logged, with
/// how many of the carried sessions came and which were lost.
/// `given_back`: the blob came back from a new image that did not start,
/// for this reason.
void run_adopted_sessions(const DaemonContext& daemon, AdoptedSessions adopted, const std::string& from_build,
                          const std::optional<std::string>& given_back = {});

/// Buries the roster entry of session `id` as "daemon_lost".
void bury_lost_session(const DaemonContext& daemon, const std::string& id);

/// A start with --handoff FD, before anything else that can fail: reads
/// the blob and arms the way back (give_back.hpp) with a duplicate of the
/// carried listener, a staging file in the socket's directory and the
/// start-up deadline of the daemon's settings.
void begin_handoff_start(int fd);

/// The blob begin_handoff_start read, or why it could not; once.
Result<handoff::CarriedBlob> take_handoff_blob();

/// Aborted handoff: adopts each item again, then clears the view's frozen
/// flag and the registry's draining flag. Returns those that could not be
/// put back, whose programs still run.
struct LostSession {
  std::string id;
  proc::LostProgram program;
};
std::vector<LostSession> put_back_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions);

/// A carried session that will not be taken over: its id and program (the
/// foreground group read from its master now).
LostSession lost_session_of(const session::CarriedStart& start);

/// While serving: buries a session no daemon holds and ends its program
/// (hung up, killed after the hang-up grace when it runs on).
void end_lost_session(const DaemonContext& daemon, const LostSession& lost);

}  // namespace plaxon::daemon

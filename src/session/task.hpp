// Starting a session task on a running child (used by spawn_session).
#pragma once

#include <memory>

#include "proc/spawn.hpp"
#include "pty/master.hpp"
#include "session/core.hpp"
#include "session/services.hpp"

namespace plaxon::session {

struct CarriedStart;  // carry.hpp

struct SessionStart {
  SessionIdentity identity;
  pty::WindowSize size;
  std::shared_ptr<pty::PtyMaster> master;
  proc::Child child;
  /// Set when the session was carried across a handoff.
  std::shared_ptr<CarriedStart> carried;
};

/// Starts the pty writer and the session task (on a strand of
/// services.executor) and returns the handle for the registry. On failure
/// the caller still owns nothing: the child is killed and reaped here.
Result<SessionHandle> start_session_task(const SessionServices& services, SessionStart start);

}  // namespace plaxon::session

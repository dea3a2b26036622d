// The daemon's signals, set here alone. A stop (SIGINT, SIGTERM) is blocked
// in every thread for the process's life and taken by the main thread once
// an image serves: one that comes while none does (a start, a give-back)
// stays pending across each exec for the image that serves next. SIGPIPE is
// ignored: a write to a log or a stream whose reader has gone fails instead
// of ending the daemon. The start-up way back (give_back.cpp) holds the
// crash signals while armed. Every exec, of a child or of a plaxond image,
// puts the rest at their defaults through proc::reset_signals.
#pragma once

#include <signal.h>

#include <functional>

namespace plaxon::daemon {

/// SIGINT and SIGTERM.
sigset_t stop_signals();

/// At entry, before any thread starts: stops blocked, SIGPIPE ignored.
void own_signals();

/// The main thread, once an image serves: hands each stop signal to
/// `stop`. Never returns.
[[noreturn]] void take_stops(const std::function<void(int)>& stop);

/// Runs `exec` (of a plaxond image) with every signal at its default and
/// only the stops blocked; a stop taken but not yet carried out is made
/// pending again, for the image that comes next. When the exec fails, this
/// image's signals are as before.
void exec_plaxond(const std::function<void()>& exec);

/// The same for an exec that does not come back to this image's state
/// (the give-back). Async-signal-safe.
void reset_signals_for_plaxond();

}  // namespace plaxon::daemon

// The daemon's signals, each decided here alone (the table is in
// ARCHITECTURE.md). The signals the daemon takes (the stops and every other
// one whose default would end it from outside) are blocked in every thread
// for the process's life and taken by the main thread once an image serves:
// one that comes while none does (a start, a give-back) stays pending
// across each exec for the image that serves next. A write's signals
// (SIGPIPE, SIGXFSZ) and the terminal's job-control stops are ignored, so a
// write fails with its error instead. The faults keep their default (the
// start-up way back, give_back.cpp, holds them while armed), and so does
// everything a child gets: every exec of a child puts the signals at their
// defaults through proc::reset_signals.
#pragma once

#include <signal.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace plaxon::daemon {

/// What the daemon does with a signal it takes.
enum class SignalDecision {
  /// Stops the daemon as SIGTERM does, with a log line.
  stop,
  /// Logged and otherwise ignored.
  ignore,
};

/// The signals the main thread takes.
sigset_t taken_signals();

/// The decision for a signal of taken_signals().
SignalDecision decide_signal(int sig);

/// "SIGTERM", "SIGRTMIN+3".
std::string signal_name(int sig);

/// The signal of a start's deadline (give_back.cpp): never blocked, ignored
/// while nothing arms it.
int deadline_signal();

/// At entry, before any thread starts: the taken signals blocked, the
/// ignored ones ignored. Errors under "installing SIGTERM handler".
Status own_signals();

/// A subcommand other than serve: every signal back at its default.
void release_signals();

/// The main thread, once an image serves: logs each signal it takes and
/// hands each stop to `stop`. Returns only when it can take no more,
/// with the error (under "waiting for SIGINT").
Error take_signals(const std::function<void(int)>& stop);

/// A stop already pending as an image comes up (sent during a start or a
/// give-back), taken: the image carries it out before it serves any
/// connection. None when no stop is pending.
std::optional<siginfo_t> take_pending_stop();

/// Logs a stop taken by take_pending_stop() as take_signals() logs one.
void log_stop(const siginfo_t& info);

/// Runs `exec` (of a plaxond image) with the signals as the next image
/// starts with them (the ignored ones ignored, the rest at their defaults,
/// only the taken ones blocked); a stop taken but not yet carried out is
/// made pending again, for the image that comes next. When the exec fails,
/// this image's signals are as before.
void exec_plaxond(const std::function<void()>& exec);

/// The same for an exec that does not come back to this image's state
/// (the give-back). Async-signal-safe.
void reset_signals_for_plaxond();

}  // namespace plaxon::daemon

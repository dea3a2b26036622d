// Putting every signal back as a freshly started program expects it, before
// an exec: the one place the daemon's children and its own next images get
// their dispositions from.
#pragma once

#include <signal.h>

namespace plaxon::proc {

/// Every signal but SIGKILL and SIGSTOP to its default disposition (those
/// the C library reserves for itself too: an ignored one would pass to the
/// program), or straight to SIG_IGN when it is in `ignored` (never through
/// the default, which could end the process on the way); then the calling
/// thread's mask set to `blocked`. Async-signal-safe; returns 0 or the
/// errno of the mask change.
int reset_signals(const sigset_t& blocked, const sigset_t* ignored = nullptr);

}  // namespace plaxon::proc

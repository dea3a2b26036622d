// Whether a process still runs: the one liveness check of the simulator side
// (input locks, device runtimes, launchd jobs, the guest's processes).
#pragma once

#include <sys/types.h>

namespace QZControlCore {

/// The process exists (ours or another user's) and is not a zombie: a process
/// that has ended but is not reaped yet does not run.
bool processRuns(pid_t pid);

}  // namespace QZControlCore

// Process facts the guest asks the platform for.
#pragma once

#include <sys/types.h>

namespace VenmoorPlatform {

/// Whether the process runs: it exists (perhaps another user's) and has not
/// ended; a zombie does not run.
bool processExists(pid_t pid);

}  // namespace VenmoorPlatform

// Process facts the guest asks the platform for.
#pragma once

#include <sys/types.h>

namespace VenmoorPlatform {

/// Whether the process exists. A liveness signal refused with "permission
/// denied" means it exists (it belongs to another user).
bool processExists(pid_t pid);

}  // namespace VenmoorPlatform

#include "Venmoor/platform/Process.hpp"

#include <signal.h>

#include <cerrno>

namespace VenmoorPlatform {

bool processExists(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace VenmoorPlatform

/*
 * Answers whether a process runs by passing the pid to QZControlCore.
 */
#include "Venmoor/platform/Process.hpp"

#include "QZControlCore/subprocess/ProcessLiveness.hpp"

namespace VenmoorPlatform {

bool processExists(pid_t pid) { return QZControlCore::processRuns(pid); }

}  // namespace VenmoorPlatform

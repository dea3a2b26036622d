/*
 * Decides in two steps whether a pid is alive: signal 0 asks if it exists, then its stat record
 * rules out one that has already ended.
 */
#include "QZControlCore/subprocess/ProcessLiveness.hpp"

#include <signal.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "QZControlCore/subprocess/ProcStat.hpp"

namespace QZControlCore {

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM still proves that the process exists.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::error_code error;
  auto stat = readProcStat("/proc/" + std::to_string(pid) + "/stat", &error);
  if (!stat) return error.value() != ENOENT;  // hidden from us, yet it answered the signal
  return stat->state != 'Z' && stat->state != 'X';
}

}  // namespace QZControlCore

/*
 * Decodes raw wait statuses, judges them against an exit policy and words the results. The stored
 * number is read according to the kind: an exit code, a signal number or an errno.
 */
#include "QZControlCore/subprocess/TerminationStatus.hpp"

#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

TerminationStatus TerminationStatus::fromStatLoc(int statLoc) {
  // The low seven bits hold the signal, and the mask drops the core dump flag: 0x8B gives signal
  // 11. For 0x0300 they are 0, so the next byte gives exit code 3.
  int low = statLoc & 0x7F;
  if (low >= 1 && low <= 126) return signalled(low);
  return exited((statLoc >> 8) & 0xFF);
}

std::string TerminationStatus::description() const {
  switch (kind_) {
    case Kind::exited:
      return "exited " + std::to_string(value_);
    case Kind::signalled:
      return "signalled " + std::to_string(value_);
    case Kind::waitFailed:
      return "wait failed: " + systemErrorText(value_);
  }
  return {};
}

bool ExitPolicy::accepts(const TerminationStatus& status) const {
  switch (kind_) {
    case Kind::any:
      return true;
    case Kind::mustExitZero:
      return status.isCleanExit();
    case Kind::mustExit:
      // The kind is tested before the code is read. An empty set of codes accepts nothing.
      return status.kind() == TerminationStatus::Kind::exited && codes_.count(status.exitCode()) > 0;
  }
  return false;
}

ProcessTerminationError ProcessTerminationError::exitedWithSignal(int pid, const std::string& name, int signal) {
  return {Kind::exitedWithSignal, pid, name, signal,
          "Process " + std::to_string(pid) + " (" + name + ") exited with signal " + std::to_string(signal)};
}

ProcessTerminationError ProcessTerminationError::exitedWithCode(int pid, const std::string& name, int code) {
  return {Kind::exitedWithCode, pid, name, code,
          "Process " + std::to_string(pid) + " (" + name + ") exited with code " + std::to_string(code)};
}

}  // namespace QZControlCore

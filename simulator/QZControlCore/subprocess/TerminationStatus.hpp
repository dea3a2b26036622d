// How a process ended, which endings a caller accepts, and the error callers
// raise for an ending they do not accept outside an exit-policy check.
#pragma once

#include <set>
#include <string>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class TerminationStatus {
 public:
  /// `waitFailed`: the child's status could not be collected (the wait call
  /// failed with errnoValue()); never mistaken for a clean exit.
  enum class Kind { exited, signalled, waitFailed };

  static TerminationStatus exited(int code) { return {Kind::exited, code}; }
  static TerminationStatus signalled(int signal) { return {Kind::signalled, signal}; }
  static TerminationStatus waitFailed(int errnoValue) { return {Kind::waitFailed, errnoValue}; }
  /// Decodes a raw wait status: the low 7 bits between 1 and 126 are a
  /// signal; otherwise bits 8 to 15 are the exit code.
  static TerminationStatus fromStatLoc(int statLoc);

  Kind kind() const { return kind_; }
  int exitCode() const { return value_; }
  int signal() const { return value_; }
  int errnoValue() const { return value_; }
  bool isCleanExit() const { return kind_ == Kind::exited && value_ == 0; }
  /// "exited 3", "signalled 9" or "wait failed: <errno text>".
  std::string description() const;
  friend bool operator==(const TerminationStatus&, const TerminationStatus&) = default;

 private:
  TerminationStatus(Kind kind, int value) : kind_(kind), value_(value) {}
  Kind kind_;
  int value_;
};

class ExitPolicy {
 public:
  enum class Kind { mustExit, mustExitZero, any };
  static ExitPolicy mustExit(std::set<int> codes) { return ExitPolicy(Kind::mustExit, std::move(codes)); }
  static ExitPolicy mustExitZero() { return ExitPolicy(Kind::mustExitZero, {}); }
  static ExitPolicy any() { return ExitPolicy(Kind::any, {}); }

  /// mustExit: an exit with a listed code; mustExitZero: an exit with 0;
  /// any: every ending. A failed wait is accepted only by `any`.
  bool accepts(const TerminationStatus& status) const;
  Kind kind() const { return kind_; }
  const std::set<int>& codes() const { return codes_; }

 private:
  ExitPolicy(Kind kind, std::set<int> codes) : kind_(kind), codes_(std::move(codes)) {}
  Kind kind_;
  std::set<int> codes_;
};

class ProcessTerminationError : public ControlCoreError {
 public:
  enum class Kind { exitedWithSignal, exitedWithCode };
  /// "Process <pid> (<name>) exited with signal <signal>"
  static ProcessTerminationError exitedWithSignal(int processIdentifier, const std::string& processName, int signal);
  /// "Process <pid> (<name>) exited with code <code>"
  static ProcessTerminationError exitedWithCode(int processIdentifier, const std::string& processName, int exitCode);

  Kind kind() const { return kind_; }
  int processIdentifier() const { return processIdentifier_; }
  const std::string& processName() const { return processName_; }
  /// The signal or the exit code.
  int value() const { return value_; }

 private:
  ProcessTerminationError(Kind kind, int pid, std::string name, int value, std::string text)
      : ControlCoreError(std::move(text)),
        kind_(kind),
        processIdentifier_(pid),
        processName_(std::move(name)),
        value_(value) {}
  Kind kind_;
  int processIdentifier_;
  std::string processName_;
  int value_;
};

}  // namespace QZControlCore

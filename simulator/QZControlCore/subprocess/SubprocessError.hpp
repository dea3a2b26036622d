// Failures of launching and running subprocesses. reason() holds the case
// with its fields; description() is the text the server's user reads.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <variant>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/subprocess/TerminationStatus.hpp"

namespace QZControlCore {

class SubprocessError : public ControlCoreError {
 public:
  struct UnacceptableTermination {
    TerminationStatus status;
    ExitPolicy policy;
    std::string executable;
    pid_t processIdentifier;
    std::optional<std::string> errorMessage;
  };
  struct LaunchFailed {
    std::string executable;
    std::string message;
  };
  struct OutputUnavailable {
    std::string path;
    std::string message;
  };
  struct InputUnavailable {
    std::string message;
  };
  struct InputUnsupported {
    std::string executable;
  };
  struct TimedOut {
    double seconds;
    std::string executable;
    pid_t processIdentifier;
  };
  using Reason = std::variant<UnacceptableTermination, LaunchFailed, OutputUnavailable, InputUnavailable,
                              InputUnsupported, TimedOut>;

  explicit SubprocessError(Reason reason);
  const Reason& reason() const { return reason_; }
  /// The case as C, or null when the error is another case.
  template <class C>
  const C* as() const {
    return std::get_if<C>(&reason_);
  }

 private:
  Reason reason_;
};

}  // namespace QZControlCore

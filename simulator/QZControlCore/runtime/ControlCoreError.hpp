// Error base of QZControlCore. Every error the library raises derives from
// ControlCoreError; description() is the text a caller finally shows (the
// "error" field of a server reply). Errors with several cases carry them as
// a variant or an enumeration plus fields, and build the text once, in the
// constructor, from literal pieces and those fields (see SubprocessError).
// Modules built on this one derive their own base from ControlCoreError.
#pragma once

#include <exception>
#include <stop_token>
#include <string>

namespace QZControlCore {

/// Base of every QZControlCore error. Subclasses build their text once, in
/// the constructor, and hand it to this base.
class ControlCoreError : public std::exception {
 public:
  explicit ControlCoreError(std::string description) : description_(std::move(description)) {}
  /// The text a caller sees.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

/// Raised by a wait whose std::stop_token was stopped (the cancelled task).
class CancellationError : public ControlCoreError {
 public:
  CancellationError() : ControlCoreError("The operation was cancelled") {}
};

/// A failed system call, carrying its errno value.
class PosixError : public ControlCoreError {
 public:
  explicit PosixError(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

/// Raises CancellationError when the token has been stopped.
void checkCancellation(const std::stop_token& token);

}  // namespace QZControlCore

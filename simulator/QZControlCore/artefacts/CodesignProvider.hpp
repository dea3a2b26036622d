// Signing bundles and reading their code-directory hash with the codesign
// tool (path from ToolPaths).
#pragma once

#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class CodesignError : public ControlCoreError {
 public:
  enum class Kind { signingFailed, cdHashCheckFailed, cdHashNotFound };
  static CodesignError signingFailed(int exitCode, const std::string& stdOut, const std::string& stdErr);
  static CodesignError cdHashCheckFailed(int exitCode, const std::string& stdOut, const std::string& stdErr);
  static CodesignError cdHashNotFound(const std::string& output);
  Kind kind() const { return kind_; }

 private:
  CodesignError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class CodesignProvider {
 public:
  /// `logger` may be null: nothing is logged then.
  CodesignProvider(std::string identityName, LoggerPtr logger = nullptr)
      : identityName_(std::move(identityName)), logger_(std::move(logger)) {}
  const std::string& identityName() const { return identityName_; }

  /// `codesign -s <identity> -f <path>`, after making
  /// _CodeSignature/CodeResources owner-writable. Throws CodesignError,
  /// ProcessTerminationError or SubprocessError.
  void signBundle(const std::string& path) const;
  /// The text after "CDHash=" in the standard error of `codesign -dvvvv`.
  std::string cdHash(const std::string& path) const;

 private:
  void makeCodesignatureWritable(const std::string& path) const;
  void log(const std::string& message) const;
  std::string identityName_;
  LoggerPtr logger_;
};

}  // namespace QZControlCore

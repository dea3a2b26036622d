// Where the active Xcode install is (the developer directory, found through
// the selection link or the xcode-select tool) and what lies around it. The
// XcodeConfiguration values are computed once per process.
#pragma once

#include <optional>
#include <string>

#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/target/OSVersion.hpp"

namespace QZControlCore {

class BundleDescriptor;

class XcodeDirectoryError : public ControlCoreError {
 public:
  enum class Kind {
    xcodeSelectFailed,
    emptyXcodeSelectOutput,
    pathDoesNotExist,
    xcodeSelectTimedOut,
    pathNil,
    commandLineToolsOnly,
    rootPath
  };
  static XcodeDirectoryError xcodeSelectFailed(int status, const std::string& stdErr);
  static XcodeDirectoryError emptyXcodeSelectOutput(const std::string& stdErr);
  static XcodeDirectoryError pathDoesNotExist(const std::string& directory);
  static XcodeDirectoryError xcodeSelectTimedOut();
  static XcodeDirectoryError pathNil();
  static XcodeDirectoryError commandLineToolsOnly();
  static XcodeDirectoryError rootPath();
  Kind kind() const { return kind_; }

 private:
  XcodeDirectoryError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// The Simulator app bundle of the install cannot be opened.
class SimulatorAppUnavailableError : public ControlCoreError {
 public:
  explicit SimulatorAppUnavailableError(const std::string& path)
      : ControlCoreError("Could not load Simulator.app bundle at '" + path + "'") {}
};

namespace XcodeDirectory {
/// Throws XcodeDirectoryError unless `path` names a usable directory.
void validate(const std::optional<std::string>& path);
/// `xcode-select --print-path`, its output drained while it runs, limited to
/// 10 seconds, resolved and validated. Throws XcodeDirectoryError or
/// SubprocessError (launch).
std::string xcodeSelectDeveloperDirectory();
/// The selection link if valid, else xcode-select, else the empty text.
/// Uncached; XcodeConfiguration::developerDirectory() caches it.
std::string findDeveloperDirectory();
}  // namespace XcodeDirectory

namespace XcodeConfiguration {
std::string developerDirectory();
std::string contentsDirectory();
/// The decimal text of CFBundleShortVersionString ("NaN" when unreadable).
std::string xcodeVersionNumber();
/// DeviceHub.app below Contents/Applications when present, else
/// Simulator.app below Applications of the developer directory. Throws
/// SimulatorAppUnavailableError when no bundle lies there.
BundleDescriptor simulatorApp();
std::optional<PropertyListValue> readValue(const std::string& key, const std::string& plistPath);
/// The decimal number at the head of a version text, as text; "NaN" when none.
std::string decimalText(const std::string& text);
}  // namespace XcodeConfiguration

}  // namespace QZControlCore

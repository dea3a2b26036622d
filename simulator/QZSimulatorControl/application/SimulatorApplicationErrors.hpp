// The errors of a simulator's application commands: lookups, install,
// uninstall and launch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

// Raised when application records or bundle information can't be read. Install turns any failure
// to open the bundle into applicationInfoUnavailable, so the original cause is not carried along.
class SimulatorApplicationLookupError : public SimulatorControlError {
 public:
  // The kind is the stable part to test against; the message is meant for people and holds
  // variable values.
  enum class Kind {
    searchPatternConstructionFailed,
    installInfoFieldNotAString,
    dataContainerNotAURL,
    applicationInfoUnavailable,
    servicePatternConstructionFailed
  };
  static SimulatorApplicationLookupError searchPatternConstructionFailed(const std::string& bundleID);
  static SimulatorApplicationLookupError installInfoFieldNotAString(const std::string& field, const std::string& value,
                                                                    const std::string& key, const std::string& info);
  static SimulatorApplicationLookupError dataContainerNotAURL(const std::string& value, const std::string& key,
                                                              const std::string& info);
  static SimulatorApplicationLookupError applicationInfoUnavailable(const std::string& path);
  static SimulatorApplicationLookupError servicePatternConstructionFailed();
  Kind kind() const { return kind_; }

 private:
  // Private, so a kind can't be combined with a text that doesn't belong to it, and not explicit,
  // so that the factories can return a braced pair. Marking it explicit would break every factory
  // of the class.
  SimulatorApplicationLookupError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// Covers two stages of an install: checks on the bundle, made once, and checks on the simulator
// and the running process, repeated before each attempt. Only the second group passes through the
// attempt logic with its own message.
class SimulatorApplicationInstallError : public SimulatorControlError {
 public:
  // When adding a kind, decide whether passesThrough() must list it; the compiler won't point to
  // that place.
  enum class Kind {
    installFailed,
    processSuspended,
    processDebuggerAttached,
    targetNotBooted,
    targetUnavailable,
    installingSystemApplication,
    applicationMissingExecutable,
    unsupportedArchitectures
  };
  static SimulatorApplicationInstallError installFailed(const std::string& bundleDescription,
                                                        const std::string& options);
  // The pid identifies the already running instance of the app, not anything started by the
  // install.
  static SimulatorApplicationInstallError processSuspended(const std::string& bundleID, std::int32_t pid,
                                                           bool debuggerAttached);
  static SimulatorApplicationInstallError processDebuggerAttached(const std::string& bundleID, std::int32_t pid);
  static SimulatorApplicationInstallError targetNotBooted(const std::string& state);
  static SimulatorApplicationInstallError targetUnavailable(const std::string& reason);
  static SimulatorApplicationInstallError installingSystemApplication(const std::string& applicationDescription);
  static SimulatorApplicationInstallError applicationMissingExecutable(const std::string& path);
  static SimulatorApplicationInstallError unsupportedArchitectures(
      const std::vector<std::string>& binaryArchitectures, const std::string& binaryPath,
      const std::vector<std::string>& simulatorArchitectures);
  Kind kind() const { return kind_; }
  /// The guard cases that pass through the attempt logic unchanged.
  bool passesThrough() const;

 private:
  SimulatorApplicationInstallError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// Carries a second string beside the message, so that the platform's explanation stays available
// without appearing in the text shown to the user.
class SimulatorApplicationUninstallError : public SimulatorControlError {
 public:
  // A system application is refused before its process is killed; uninstallFailed comes after
  // that, so the app may already have been terminated when it is caught.
  enum class Kind { uninstallingSystemApplication, uninstallFailed };
  static SimulatorApplicationUninstallError uninstallingSystemApplication(const std::string& applicationDescription);
  /// The underlying error is kept, not printed.
  static SimulatorApplicationUninstallError uninstallFailed(const std::string& bundleID, const std::string& underlying);
  Kind kind() const { return kind_; }
  // Refers to a member, so it is valid only while the error object lives. It is empty for
  // uninstallingSystemApplication.
  const std::string& underlying() const { return underlying_; }

 private:
  // The default lets the system-application factory pass just a kind and a text.
  SimulatorApplicationUninstallError(Kind kind, std::string text, std::string underlying = {})
      : SimulatorControlError(std::move(text)), kind_(kind), underlying_(std::move(underlying)) {}
  Kind kind_;
  std::string underlying_;
};

// Raised at successive stages of a launch: first the installed check, then the launch mode against
// a running instance, and last the data directory. By that last stage a previous instance may
// already have been killed.
class SimulatorApplicationLaunchError : public SimulatorControlError {
 public:
  enum class Kind {
    launchingUninstalledApplication,
    applicationAlreadyRunning,
    noDataDirectory,
    foregroundIfRunningIncompatibleWithWaitForDebugger
  };
  static SimulatorApplicationLaunchError launchingUninstalledApplication(const std::string& bundleID,
                                                                         const std::string& underlying);
  // The pid belongs to a real process here, since a job listed with -1 counts as not running and
  // doesn't block a launch.
  static SimulatorApplicationLaunchError applicationAlreadyRunning(const std::string& bundleID, std::int32_t pid);
  static SimulatorApplicationLaunchError noDataDirectory(const std::string& bundleID);
  static SimulatorApplicationLaunchError foregroundIfRunningIncompatibleWithWaitForDebugger();
  Kind kind() const { return kind_; }

 private:
  SimulatorApplicationLaunchError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

}  // namespace QZSimulatorControl

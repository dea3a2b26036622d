/*
 * Builds the errors that the lookup, install, uninstall and launch code throws. Each factory pairs
 * a kind, which a handler can branch on, with a message composed at the moment of the throw, so
 * ids, pids and paths are already plain text when the error travels. The install kinds differ in
 * how they travel: installAndResolve asks passesThrough() whether an error keeps its own message
 * or is replaced by installFailed. Of the underlying causes, a launch failure prints its cause in
 * the message, while a failed uninstall carries it separately.
 */
#include "QZSimulatorControl/application/SimulatorApplicationErrors.hpp"

#include "QZControlCore/runtime/CollectionInformation.hpp"

namespace QZSimulatorControl {

using QZControlCore::CollectionInformation::oneLineDescription;
using Lookup = SimulatorApplicationLookupError;
using Install = SimulatorApplicationInstallError;
using Uninstall = SimulatorApplicationUninstallError;
using Launch = SimulatorApplicationLaunchError;

Lookup Lookup::searchPatternConstructionFailed(const std::string& bundleID) {
  return {Kind::searchPatternConstructionFailed, "Couldn't build search pattern for '" + bundleID + "'"};
}
// The value is printed bare between the field and the key. With field "Bundle Name", value "5" and
// key "CFBundleName" the text starts "Bundle Name 5 is not a String for CFBundleName in", followed
// by the info.
Lookup Lookup::installInfoFieldNotAString(const std::string& field, const std::string& value, const std::string& key,
                                          const std::string& info) {
  return {Kind::installInfoFieldNotAString, field + " " + value + " is not a String for " + key + " in " + info};
}
Lookup Lookup::dataContainerNotAURL(const std::string& value, const std::string& key, const std::string& info) {
  return {Kind::dataContainerNotAURL, "Data Container " + value + " is not a NSURL for " + key + " in " + info};
}
Lookup Lookup::applicationInfoUnavailable(const std::string& path) {
  return {Kind::applicationInfoUnavailable, "Could not determine Application information for path " + path};
}
Lookup Lookup::servicePatternConstructionFailed() {
  return {Kind::servicePatternConstructionFailed, "Couldn't build the UIKitApplication service pattern"};
}

Install Install::installFailed(const std::string& bundleDescription, const std::string& options) {
  return {Kind::installFailed, "Failed to install Application " + bundleDescription + " with options " + options};
}
// The debugger flag changes only the closing advice, because a process stopped under a debugger
// can't simply be resumed by the user. The kind and the PID part are the same in both forms.
Install Install::processSuspended(const std::string& bundleID, std::int32_t pid, bool debuggerAttached) {
  return {Kind::processSuspended,
          "Cannot install '" + bundleID + "' because its existing process (PID " + std::to_string(pid) +
              ") is suspended." +
              (debuggerAttached ? " A debugger is attached; detach the debugger or terminate the app, then retry."
                                : " Resume or terminate the app, then retry.")};
}
// For a process that is attached but not known to be stopped. One that is both is reported as
// processSuspended, since the precondition check tests for that first.
Install Install::processDebuggerAttached(const std::string& bundleID, std::int32_t pid) {
  return {Kind::processDebuggerAttached,
          "Cannot install '" + bundleID + "' because a debugger is attached to its existing process (PID " +
              std::to_string(pid) + "). Detach the debugger or terminate the app, then retry."};
}
Install Install::targetNotBooted(const std::string& state) {
  return {Kind::targetNotBooted, "Cannot install an application because the Simulator is not booted (state: " + state +
                                     "). Boot it, then retry."};
}
// The reason may be empty, when CoreSimulator gives no error object; the message then ends after
// the colon.
Install Install::targetUnavailable(const std::string& reason) {
  return {Kind::targetUnavailable,
          "Cannot install an application because CoreSimulator reports the target as unavailable: " + reason};
}
Install Install::installingSystemApplication(const std::string& applicationDescription) {
  return {Kind::installingSystemApplication, "Cannot install app as it is a system app " + applicationDescription};
}
Install Install::applicationMissingExecutable(const std::string& path) {
  return {Kind::applicationMissingExecutable, "Cannot install the app at " + path + " as it has no executable"};
}
// Both lists have the same type, so swapping them at a call still compiles and merely produces a
// wrong message: the binary's come first, the simulator's last.
Install Install::unsupportedArchitectures(const std::vector<std::string>& binaryArchitectures,
                                          const std::string& binaryPath,
                                          const std::vector<std::string>& simulatorArchitectures) {
  return {Kind::unsupportedArchitectures, "Simulator does not support any of the architectures (" +
                                              oneLineDescription(binaryArchitectures) + ") of the executable at " +
                                              binaryPath + ". Simulator Archs (" +
                                              oneLineDescription(simulatorArchitectures) + ")"};
}
// These four describe the state of the target or of a running process and tell more than a general
// install failure would. A kind added later yields false here, so if it is thrown inside an
// install attempt the caller sees installFailed instead. The system-app, executable and
// architecture kinds don't need listing, as install() raises them before the attempts begin.
bool Install::passesThrough() const {
  return kind_ == Kind::processSuspended || kind_ == Kind::processDebuggerAttached || kind_ == Kind::targetNotBooted ||
         kind_ == Kind::targetUnavailable;
}

Uninstall Uninstall::uninstallingSystemApplication(const std::string& applicationDescription) {
  return {Kind::uninstallingSystemApplication,
          "Can't uninstall '" + applicationDescription + "' as it is a system Application"};
}
// The cause goes into the third constructor argument and not into the text, so whoever logs only
// the message has to read underlying() as well.
Uninstall Uninstall::uninstallFailed(const std::string& bundleID, const std::string& underlying) {
  return {Kind::uninstallFailed, "Failed to uninstall '" + bundleID + "'", underlying};
}

// Used for any failure of the lookup that precedes a launch, which is why the underlying text is
// appended: it may name a cause other than a missing app.
Launch Launch::launchingUninstalledApplication(const std::string& bundleID, const std::string& underlying) {
  return {Kind::launchingUninstalledApplication,
          "App " + bundleID + " can't be launched as it isn't installed: " + underlying};
}
Launch Launch::applicationAlreadyRunning(const std::string& bundleID, std::int32_t pid) {
  return {Kind::applicationAlreadyRunning,
          "App '" + bundleID + "' can't be launched as it is already running (PID=" + std::to_string(pid) + ")"};
}
Launch Launch::noDataDirectory(const std::string& bundleID) {
  return {Kind::noDataDirectory, "Cannot launch " + bundleID + " as the Simulator has no data directory"};
}
// Depends on the configuration alone, so it is raised even when the app isn't running.
Launch Launch::foregroundIfRunningIncompatibleWithWaitForDebugger() {
  return {Kind::foregroundIfRunningIncompatibleWithWaitForDebugger,
          "'Foreground if running' and 'wait for debugger cannot be applied simultaneously"};
}

}  // namespace QZSimulatorControl

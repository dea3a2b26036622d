/*
 * Turns a configuration into an open device set. The bootstrap loads CoreSimulator, obtains the
 * process-wide service context, has it open the custom or default set, and wraps the result in a
 * SimulatorSet. Loading comes first because the registry checks and platform calls depend on the
 * framework's classes. Platform failures arrive through an ErrorPtr and leave as typed exceptions
 * whose text carries the platform's reason when there is one.
 */
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorControl/access/SimulatorControlFrameworkLoader.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;
using Error = SimulatorServiceContextError;

namespace {
// Without a reason the text is returned unchanged; with the reason "denied", "Failed to get
// default device set" becomes "Failed to get default device set: denied".
std::string withReason(std::string text, const std::optional<std::string>& reason) {
  return reason ? text + ": " + *reason : text;
}
// A platform call can fail without filling in its error, so a null pointer becomes nullopt instead
// of being dereferenced.
std::optional<std::string> reasonOf(const simplat::ErrorPtr& error) {
  return error ? std::optional(error->localizedDescription) : std::nullopt;
}
}  // namespace

Error Error::serviceContextUnavailable(const std::string& directory, const std::optional<std::string>& reason) {
  return {Kind::serviceContextUnavailable,
          withReason("Could not create a SimServiceContext for developer directory '" + directory + "'", reason)};
}
Error Error::defaultDeviceSetUnavailable(const std::optional<std::string>& reason) {
  return {Kind::defaultDeviceSetUnavailable, withReason("Failed to get default device set", reason)};
}
Error Error::deviceSetUnavailable(const std::string& configuration, const std::optional<std::string>& reason) {
  return {Kind::deviceSetUnavailable,
          withReason("Could not create underlying device set for configuration " + configuration, reason)};
}
Error Error::deviceSetDirectoryCreationFailed(const std::string& path, const std::string& reason) {
  return {Kind::deviceSetDirectoryCreationFailed,
          "Failed to create custom SimDeviceSet directory at " + path + ": " + reason};
}
Error Error::deviceSetPathResolutionFailed(const std::string& path, const std::string& reason) {
  return {Kind::deviceSetPathResolutionFailed, "Failed to get realpath for " + path + " '" + reason + "'"};
}
Error Error::serviceContextClassUnavailable() {
  return {Kind::serviceContextClassUnavailable,
          "The SimServiceContext class is not present after loading CoreSimulator."};
}
Error Error::noFullXcodeSelected() {
  return {Kind::noFullXcodeSelected,
          "No full Xcode developer directory is selected. Select one with `xcode-select -s` or set DEVELOPER_DIR."};
}

// Inside the parentheses the names mean the parameters, not the members, so the null test sees the
// caller's logger before it is moved from. Replacing null here lets the bootstrap call withName on
// the member without a test of its own.
SimulatorControlConfiguration::SimulatorControlConfiguration(std::optional<std::string> deviceSetPath,
                                                             QZControlCore::LoggerPtr logger,
                                                             SimulatorHIDEventLogging hidEventLogging,
                                                             SimulatorAccessibilityTiming accessibilityTiming)
    : deviceSetPath(std::move(deviceSetPath)),
      logger(logger ? std::move(logger) : QZControlCore::ControlCoreGlobalConfiguration::defaultLogger()),
      hidEventLogging(hidEventLogging),
      accessibilityTiming(accessibilityTiming) {}

std::string SimulatorControlConfiguration::defaultDeviceSetPath() {
  SimulatorControlFrameworkLoader::essentialFrameworks().loadPrivateFrameworks(nullptr);
  auto registry = simplat::Registry::shared();
  // Can only be asked after the load above, since the class comes from CoreSimulator.
  if (!registry->classExists("SimDeviceSet")) throw SimulatorDeviceSetError::simDeviceSetUnavailable();
  if (auto path = simplat::SimDeviceSet::defaultSetPath()) return *path;
  // Fallback for when the class method gives no path: the default set itself is obtained and
  // asked, but only if the registry confirms that instances answer setPath.
  if (auto set = simplat::SimDeviceSet::defaultSet(); set && registry->respondsTo("SimDeviceSet", "-setPath")) {
    return set->setPath();
  }
  throw SimulatorDeviceSetError::defaultPathUnavailable();
}

std::shared_ptr<SimulatorServiceContext> SimulatorServiceContext::sharedServiceContext() {
  return sharedServiceContext(QZControlCore::ControlCoreGlobalConfiguration::defaultLogger());
}

std::shared_ptr<SimulatorServiceContext> SimulatorServiceContext::sharedServiceContext(
    const QZControlCore::LoggerPtr& logger) {
  static std::mutex sharedLock;
  static std::shared_ptr<SimulatorServiceContext> shared;
  // Held through the whole creation, so threads racing on the first call wait and then receive the
  // same context instead of each making one.
  std::lock_guard guard(sharedLock);
  // Once a context exists, the logger argument is ignored and the developer directory is not read
  // again; the directory selected at the first success stays in force for the process.
  if (shared) return shared;
  SimulatorControlFrameworkLoader::essentialFrameworks().loadPrivateFrameworks(logger);
  // Tests for the exact class method called below, so a CoreSimulator without it ends in a typed
  // error instead of a failed platform call.
  if (!simplat::Registry::shared()->respondsTo("SimServiceContext", "+sharedServiceContextForDeveloperDir:error:")) {
    throw Error::serviceContextClassUnavailable();
  }
  auto developerDirectory = QZControlCore::XcodeConfiguration::developerDirectory();
  if (developerDirectory.empty()) throw Error::noFullXcodeSelected();
  simplat::ErrorPtr error;
  auto context = simplat::SimServiceContext::sharedServiceContextForDeveloperDir(developerDirectory, &error);
  if (!context) throw Error::serviceContextUnavailable(developerDirectory, reasonOf(error));
  // Assigned only after every check has passed; an exception earlier leaves the pointer null and
  // the next call starts over.
  shared = std::make_shared<SimulatorServiceContext>(context);
  return shared;
}

std::string SimulatorServiceContext::fullyQualifiedDeviceSetPath(const std::string& path) {
  std::error_code error;
  // An existing directory is not an error here. Creation has to precede realpath, which fails on a
  // path that does not exist.
  fs::create_directories(path, error);
  if (error) throw Error::deviceSetDirectoryCreationFailed(path, error.message());
  char resolved[PATH_MAX + 1];
  // Symbolic links and relative parts are resolved, so different spellings of one directory give
  // the same string; on macOS /tmp/set becomes /private/tmp/set. errno is read straight after the
  // failure, before another call can overwrite it.
  if (!::realpath(path.c_str(), resolved)) {
    throw Error::deviceSetPathResolutionFailed(path, QZControlCore::systemErrorText(errno));
  }
  return resolved;
}

std::shared_ptr<simplat::SimDeviceSet> SimulatorServiceContext::createDeviceSet(
    const SimulatorControlConfiguration& configuration) const {
  simplat::ErrorPtr error;
  // A configured path is created if necessary and resolved before the platform sees it; without
  // one, nothing is created here and the context supplies its default set.
  if (configuration.deviceSetPath) {
    auto qualified = fullyQualifiedDeviceSetPath(*configuration.deviceSetPath);
    auto set = context_->deviceSetWithPath(qualified, &error);
    // The message shows the path as configured, for example "Pool Config | Set Path /tmp/set", not
    // the resolved one.
    if (!set) throw Error::deviceSetUnavailable(configuration.description(), reasonOf(error));
    return set;
  }
  auto set = context_->defaultDeviceSetWithError(&error);
  if (!set) throw Error::defaultDeviceSetUnavailable(reasonOf(error));
  return set;
}

std::vector<std::shared_ptr<simplat::SimDeviceType>> SimulatorServiceContext::supportedDeviceTypes() const {
  return context_->supportedDeviceTypes();
}

std::vector<std::shared_ptr<simplat::SimRuntime>> SimulatorServiceContext::supportedRuntimes() const {
  return context_->supportedRuntimes();
}

// The members are filled only as the steps succeed, and an exception from one of them means no
// bootstrap object exists. Bootstraps in one process share the service context, but each asks it
// for a device set and makes its own SimulatorSet. The set gets a logger named "simulator_set",
// while configuration_ keeps the original one.
SimulatorControlBootstrap::SimulatorControlBootstrap(SimulatorControlConfiguration configuration)
    : configuration_(std::move(configuration)) {
  SimulatorControlFrameworkLoader::essentialFrameworks().loadPrivateFrameworks(configuration_.logger);
  auto context = SimulatorServiceContext::sharedServiceContext(configuration_.logger);
  auto deviceSet = context->createDeviceSet(configuration_);
  auto logger = configuration_.logger->withName("simulator_set");
  set_ = SimulatorSet::make(configuration_, deviceSet, {}, logger);
  serviceContext_ = context;
}

}  // namespace QZSimulatorControl

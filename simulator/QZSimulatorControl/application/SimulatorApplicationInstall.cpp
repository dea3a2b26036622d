// Install and uninstall of SimulatorApplicationCommands: readiness, bundle
// compatibility and running-process guards, then CoreSimulator's install
// with one repetition for its Info.plist complaint.
#include <algorithm>
#include <functional>

#include "QZControlCore/subprocess/ProcessFetcher.hpp"
#include "QZControlCore/target/Architecture.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace {

using QZControlCore::InstalledApplication;
using Install = SimulatorApplicationInstallError;

// Tells the attempt callback which pass it is in; install() uses it only to log the repetition.
enum class InstallAttempt { first, retry };

// Searched for as a case-sensitive part of the whole error text, so the domain, the code and the
// path around it don't matter. If the wording stops matching, the repetition silently no longer
// happens.
constexpr const char* reinstallComplaint = "Failed to load Info.plist from bundle at path";

/// Runs the attempt and the read-back, repeating once on the Info.plist
/// complaint; every other failure but the guard cases becomes `failure()`.
InstalledApplication installAndResolve(const std::function<void(InstallAttempt)>& attempt,
                                       const std::function<InstalledApplication()>& resolve,
                                       const std::function<Install()>& failure) {
  // Must be called from inside a catch block: the bare throw rethrows the exception being handled,
  // and without one the program would terminate. Cancellation and guard errors leave unchanged,
  // and other standard exceptions become failure(). It returns only to ask for the repetition.
  auto classify = [&](bool retryAllowed) -> bool {  // true: go on to the repetition
    try {
      throw;
    } catch (const QZControlCore::CancellationError&) {
      throw;
    } catch (const Install& error) {
      if (error.passesThrough()) throw;
      throw failure();
    } catch (const std::exception& error) {
      if (retryAllowed && platformErrorText(error).find(reinstallComplaint) != std::string::npos) return true;
      throw failure();
    }
  };
  // The read-back sits in the same try as the attempt, so the complaint triggers the repetition
  // whether it comes from installing or from looking up the result.
  try {
    attempt(InstallAttempt::first);
    return resolve();
  } catch (...) {
    // Getting past this call means that the complaint was recognised; in every other case it
    // throws and the second try is not reached.
    classify(true);
  }
  try {
    attempt(InstallAttempt::retry);
  } catch (...) {
    // With false there is no path that returns, so the read-back below runs only after a
    // successful second attempt.
    classify(false);
  }
  return resolve();
}

}  // namespace

// The state is tested before availability, so a simulator that is shut down is reported as not
// booted and not as unavailable.
void SimulatorApplicationCommands::confirmApplicationInstallTargetIsReady() const {
  auto state = targetStateOf(simulator_->device()->state());
  if (state != QZControlCore::TargetState::booted)
    throw Install::targetNotBooted(QZControlCore::rawValue(QZControlCore::targetStateString(state)));
  simplat::ErrorPtr error;
  if (!simulator_->device()->isAvailableWithError(&error)) {
    throw Install::targetUnavailable(error ? error->localizedDescription : "");
  }
}

QZControlCore::BundleDescriptor SimulatorApplicationCommands::confirmCompatibilityOfApplication(
    const std::string& path) const {
  std::optional<QZControlCore::BundleDescriptor> bundle;
  try {
    bundle.emplace(path, false);
  } catch (const std::exception&) {
    throw SimulatorApplicationLookupError::applicationInfoUnavailable(path);
  }
  // Not being installed yet is the ordinary case: the lookup throws, the error is dropped and the
  // system-application check is skipped.
  std::optional<InstalledApplication> existing;
  try {
    existing = fetchInstalledApplication(bundle->identifier());
  } catch (const std::exception&) {}
  if (existing && existing->installType == QZControlCore::ApplicationInstallType::system) {
    throw Install::installingSystemApplication(existing->description());
  }
  // Has to precede the lines below, which dereference the binary.
  if (!bundle->binary()) throw Install::applicationMissingExecutable(path);
  std::vector<std::string> binaryNames, simulatorNames;
  for (const auto& arch : bundle->binary()->architectures()) binaryNames.push_back(arch.rawValue);
  // The simulator runs on the host's processor, so its architectures are derived from the host's
  // and widened to the compatible ones.
  auto host = QZControlCore::ArchitectureProcessAdapter::hostMachineSupportedArchitectures();
  for (const auto& arch :
       QZControlCore::TargetConfiguration::baseArchsToCompatibleArch(std::vector(host.begin(), host.end()))) {
    simulatorNames.push_back(arch.rawValue);
  }
  // One shared name is enough. A binary with x86_64 and arm64 passes on its second name if the
  // list holds only arm64; a binary with armv7 alone runs through the loop and is refused, as is
  // one with no architectures.
  for (const auto& name : binaryNames) {
    if (std::find(simulatorNames.begin(), simulatorNames.end(), name) != simulatorNames.end()) return *bundle;
  }
  throw Install::unsupportedArchitectures(binaryNames, bundle->binary()->path(), simulatorNames);
}

// Runs before each attempt and not just once, because the simulator may shut down or the app may
// change state between the two.
void SimulatorApplicationCommands::confirmApplicationInstallPreconditions(const std::string& bundleID) {
  confirmApplicationInstallTargetIsReady();
  std::int32_t pid = 0;
  try {
    pid = processID(bundleID);
  } catch (const QZControlCore::CancellationError&) {
    // Caught ahead of the general handler, which would take a cancellation for an app that isn't
    // running and let the install continue.
    throw;
  } catch (const std::exception&) {
    return;
  }
  QZControlCore::ProcessFetcher fetcher;
  // Stays empty if the process can't be inspected, which counts as not stopped. Each probe has its
  // own try, so a failure of one doesn't suppress the other.
  std::optional<bool> stopped;
  bool debugger = false;
  try {
    stopped = fetcher.isProcessStopped(pid);
  } catch (const std::exception&) {}
  try {
    debugger = fetcher.isDebuggerAttached(pid);
  } catch (const std::exception&) {}
  // Suspension goes first because its message also mentions the debugger.
  if (stopped.value_or(false)) throw Install::processSuspended(bundleID, pid, debugger);
  if (debugger) throw Install::processDebuggerAttached(bundleID, pid);
}

InstalledApplication SimulatorApplicationCommands::install(const std::string& path) {
  confirmApplicationInstallTargetIsReady();
  auto bundle = confirmCompatibilityOfApplication(path);
  std::map<std::string, std::any> options{{"CFBundleIdentifier", bundle.identifier()}};
  // A readable copy of the options for the failure message only; it has to be kept in step with
  // the map by hand.
  auto optionsText = "[\"CFBundleIdentifier\": \"" + bundle.identifier() + "\"]";
  // The callbacks capture locals by reference, which works because installAndResolve calls them
  // before it returns and stores none of them.
  return installAndResolve(
      [&](InstallAttempt attempt) {
        confirmApplicationInstallPreconditions(bundle.identifier());
        if (attempt == InstallAttempt::retry && simulator_->logger()) {
          simulator_->logger()->log("Retrying install due to reinstall bug");
        }
        simplat::ErrorPtr error;
        if (!simulator_->device()->installApplication(simplat::FileURL{bundle.path()}, options, &error)) {
          throwPlatformError(error);
        }
      },
      [&] { return fetchInstalledApplication(bundle.identifier()); },
      [&] { return Install::installFailed(bundle.description(), optionsText); });
}

void SimulatorApplicationCommands::uninstall(const std::string& bundleID) {
  auto application = fetchInstalledApplication(bundleID);
  if (application.installType == QZControlCore::ApplicationInstallType::system) {
    throw SimulatorApplicationUninstallError::uninstallingSystemApplication(application.description());
  }
  // Best effort: an app that isn't running can't be killed, and that must not prevent its removal.
  try {
    kill(bundleID);
  } catch (const std::exception&) {}
  simplat::ErrorPtr error;
  if (!simulator_->device()->uninstallApplication(bundleID, {}, &error)) {
    throw SimulatorApplicationUninstallError::uninstallFailed(
        bundleID, error ? error->localizedDescription : "The operation couldn't be completed");
  }
}

}  // namespace QZSimulatorControl

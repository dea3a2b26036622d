/*
 * Boots a simulator and waits on its states, brings the host's simulator application forward and
 * opens URLs. Booting hands a request to CoreSimulator, blocks until its completion handler runs
 * and then, if the configuration asks for it, polls the boot status until it is terminal. The
 * state waits delegate to shared helpers and add a deadline whose text names what was awaited.
 * Failures leave as exceptions.
 */
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/CoreSimulatorNotifier.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Workspace.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;
using Clock = std::chrono::steady_clock;

// Leaves verifyTimeout out because operator== ignores it too, so equal configurations hash alike.
// The map iterates in key order, which makes the seed independent of insertion order. Joining with
// "=" lets {"a=b": "c"} and {"a": "b=c"} feed the same text "a=b=c"; that is a permitted
// collision, which equality resolves.
std::size_t SimulatorBootConfiguration::hash() const {
  std::size_t seed = std::hash<std::uint64_t>{}(options.rawValue);
  for (const auto& [key, value] : environment) {
    seed ^= std::hash<std::string>{}(key + "=" + value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::string SimulatorBootConfiguration::description() const {
  std::vector<std::string> names;
  // Only this flag has a printed name: a rawValue of 10 (8 + 2) lists "Direct Launch", while the
  // default 8 gives an empty list.
  if (options.contains(SimulatorBootOptions::tieToProcessLifecycle)) names.push_back("Direct Launch");
  return "Boot Environment " + CollectionInformation::oneLineDescription(environment) + " | Options " +
         CollectionInformation::oneLineDescription(names);
}

std::string statusName(std::uint32_t status) {
  switch (status) {
    case 0:
      return "Booting";
    case 1:
      return "WaitingOnBackboard";
    case 2:
      return "WaitingOnDataMigration";
    case 3:
      return "DataMigrationFailed";
    case 4:
      return "WaitingOnSystemApp";
    case 0xFFFFFFFFu:
      return "Finished";
    default:
      return "Unknown(" + std::to_string(status) + ")";
  }
}

std::string progressDescription(const simplat::SimDeviceBootInfo& info) {
  auto text = statusName(info.status()) + " | Elapsed " + formatSeconds(info.bootElapsedTime());
  // Status 2 is WaitingOnDataMigration, the one status that gets the migration details; a missing
  // phase description prints as empty quotes.
  if (info.status() == 2) {
    text += " | Migration Phase '" + info.migrationPhaseDescription().value_or("") + "' | Migration Elapsed " +
            formatSeconds(info.migrationElapsedTime());
  }
  return text;
}

void verifySimulatorIsBooted(const Simulator& simulator, std::optional<PollDeadline> deadline, std::stop_token cancel) {
  // One deadline, started once, bounds the state wait and the status loop.
  std::function<void()> check = deadline ? deadline->start() : std::function<void()>();
  TargetResolveState(simulator, TargetState::booted, deadline, cancel);
  auto lastChange = Clock::now();
  std::optional<simplat::SimDeviceBootInfo> last;
  for (;;) {
    checkCancellation(cancel);
    // There may be no boot status yet. The pass then skips to the deadline check and the sleep,
    // and last keeps its old value.
    if (auto status = simulator.device()->bootStatus()) {
      if (last && status->isEqual(*last)) {
        double unchanged = std::chrono::duration<double>(Clock::now() - lastChange).count();
        // lastChange moves only on a change, so a status first seen at 0 s stays silent on the
        // passes near 0.5 and 1.0 s, then is logged on each pass once 1.5 s have gone by.
        if (unchanged >= 1.5) {
          simulator.logger()->log("Boot Status has not changed from '" + progressDescription(*status) + "' for " +
                                  formatSeconds(unchanged) + " seconds");
        }
      } else {
        simulator.logger()->debug()->log("Boot Status Changed: " + progressDescription(*status));
        last = status;
        lastChange = Clock::now();
      }
      // Tested after the logging, so the terminal status also appears in the log, and before the
      // deadline check, so a boot that has just ended is not reported as timed out.
      if (status->isTerminalStatus()) return;
    }
    if (check) check();
    // The sleep does not watch the token; a stop is noticed at the top of the next pass, about
    // half a second later at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void SimulatorLifecycleCommands::boot(const SimulatorBootConfiguration& configuration, std::stop_token cancel) {
  if (simulator_->state() == TargetState::booted) return;
  if (simulator_->state() != TargetState::shutdown) {
    throw SimulatorStateError::notShutdown("boot", rawValue(simulator_->stateString()));
  }
  // "persist" is the inverse of tieToProcessLifecycle: options 8 gives true, options 10 gives
  // false.
  std::map<std::string, std::any> options{
      {"persist", !configuration.options.contains(SimulatorBootOptions::tieToProcessLifecycle)},
      {"env", configuration.environment}};
  auto device = simulator_->device();
  // Capturing by reference is sound because the helper calls this lambda before it starts to wait;
  // only done outlives the call, and it is passed on by value.
  awaitCoreSimulatorCompletion(
      [&](CoreSimulatorCallback done) { device->bootAsyncWithOptions(options, simplat::Dispatch::mainQueue(), done); },
      cancel);
  // Without verifyUsable, boot() returns as soon as the completion handler reports success,
  // without waiting for the booted state or a terminal boot status.
  if (configuration.options.contains(SimulatorBootOptions::verifyUsable)) {
    verifySimulatorIsBooted(
        *simulator_,
        PollDeadline(configuration.verifyTimeout, "Simulator " + simulator_->udid() + " to finish booting"), cancel);
  }
}

void SimulatorLifecycleCommands::resolveState(TargetState state, std::stop_token cancel) {
  TargetResolveState(*simulator_, state,
                     PollDeadline(ControlCoreGlobalConfiguration::regularTimeout,
                                  "Simulator to resolve state " + rawValue(targetStateString(state))),
                     cancel);
}

void SimulatorLifecycleCommands::resolveLeavesState(TargetState state, std::stop_token cancel) {
  // Listens for an announcement rather than polling, so a change counts only if it is announced
  // once the handler is registered.
  CoreSimulatorNotifier::resolveLeavesState(
      state, simulator_->device(), cancel,
      PollDeadline(ControlCoreGlobalConfiguration::regularTimeout,
                   "Simulator to leave state " + rawValue(targetStateString(state))));
}

void SimulatorLifecycleCommands::resolveUsable(std::optional<PollDeadline> deadline, std::stop_token cancel) {
  verifySimulatorIsBooted(*simulator_, std::move(deadline), cancel);
}

SimulatorLifecycleError SimulatorLifecycleError::focusUnsupportedForCustomDeviceSet(const std::string& path) {
  return {Kind::focusUnsupportedForCustomDeviceSet,
          "Focusing on the Simulator App for a simulator in a custom device set (" + path + ") is not supported"};
}
SimulatorLifecycleError SimulatorLifecycleError::focusAmbiguous(const std::string& runningApplications) {
  return {Kind::focusAmbiguous, "More than one SimulatorApp " + runningApplications + " running, focus is ambiguous"};
}
SimulatorLifecycleError SimulatorLifecycleError::focusFailed(const std::string& applicationDescription) {
  return {Kind::focusFailed, "Failed to focus " + applicationDescription};
}

void SimulatorLifecycleCommands::focus(std::stop_token cancel) {
  if (auto custom = simulator_->customDeviceSetPath()) {
    throw SimulatorLifecycleError::focusUnsupportedForCustomDeviceSet(*custom);
  }
  std::vector<simplat::RunningApplication> kept;
  for (auto& app : simplat::Workspace::runningApplications()) {
    const auto& id = app.bundleIdentifier();
    // Either identifier counts as the simulator application; applications without a bundle
    // identifier are skipped.
    if (id && (*id == "com.apple.iphonesimulator" || *id == "com.apple.dt.Devices")) kept.push_back(app);
  }
  if (kept.empty()) {
    auto path = XcodeConfiguration::simulatorApp().path();
    awaitCoreSimulatorCompletion(
        [&](CoreSimulatorCallback done) { simplat::Workspace::openApplicationAtURL(path, {true}, done); }, cancel);
    return;
  }
  if (kept.size() == 1) {
    // With exactly one candidate the choice is clear. Two or more fall through to focusAmbiguous,
    // which lists them all, and none is activated.
    if (!kept.front().activateWithOptions(0)) throw SimulatorLifecycleError::focusFailed(kept.front().description());
    return;
  }
  std::vector<std::string> descriptions;
  for (const auto& app : kept) descriptions.push_back(app.description());
  throw SimulatorLifecycleError::focusAmbiguous(CollectionInformation::oneLineDescription(descriptions));
}

SimulatorLifecycleError SimulatorLifecycleError::openURLFailed(const std::string& url,
                                                               const std::string& simulatorDescription,
                                                               const std::optional<std::string>& underlying) {
  std::string text = "Failed to open URL " + url + " on simulator " + simulatorDescription;
  // Without an underlying error the text ends after the simulator's description, with no trailing
  // colon.
  if (underlying) text += ": " + *underlying;
  return {Kind::openURLFailed, text};
}

void SimulatorLifecycleCommands::open(const std::string& url) {
  simplat::ErrorPtr error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Cleared before each attempt so that the exception carries the error of the third try, not
    // one left from an earlier try. The attempts follow each other without a pause.
    error.reset();
    if (simulator_->device()->openURL(url, &error)) return;
  }
  throw SimulatorLifecycleError::openURLFailed(url, simulator_->description(),
                                               error ? std::optional(error->localizedDescription) : std::nullopt);
}

}  // namespace QZSimulatorControl

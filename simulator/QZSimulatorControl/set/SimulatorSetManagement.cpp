// The device management of a SimulatorSet: creating a device for a request
// (left shut down), cloning into another set, shutting down, and deleting
// devices with their log directories until the set no longer lists them.
#include <chrono>
#include <filesystem>
#include <thread>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/CoreSimulatorNotifier.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;
using namespace QZControlCore;

namespace {

// A text "A" with reason "B" gives "A: B". Without a reason the text comes back unchanged, while
// an empty reason still adds the colon.
std::string withReason(std::string text, const std::optional<std::string>& reason) {
  return reason ? text + ": " + *reason : text;
}

using DeviceOutcome = std::shared_ptr<simplat::SimDevice>;

/// Waits for a completion that yields a device; `failure` when it yields neither.
DeviceOutcome awaitDevice(const std::function<void(simplat::DeviceCompletion)>& body, const SimulatorSetError& failure,
                          std::stop_token cancel) {
  // The completion shares ownership of the event, so it can still resolve it when it arrives after
  // a cancelled wait has already left this function.
  auto event = std::make_shared<AsyncEvent<DeviceOutcome>>();
  body([event, failure](DeviceOutcome device, simplat::ErrorPtr error) {
    // A device counts as success even if an error comes with it; the error is looked at only when
    // there is no device.
    if (device) {
      event->happen(device);
    } else if (error) {
      // Domain, code and text are copied into an exception of this module, so callers can still
      // tell CoreSimulator's errors apart.
      event->fail(CoreSimulatorError(error->domain, error->code, error->localizedDescription));
    } else {
      event->fail(failure);
    }
  });
  // Cancelling ends this wait only. The request was already handed over by `body` and is not
  // withdrawn here, so a device may still appear in the set afterwards.
  return event->wait(cancel);
}

}  // namespace

SimulatorSetError SimulatorSetError::deviceTypeOrRuntimeUnavailable(const std::string& configuration,
                                                                    const std::optional<std::string>& reason) {
  return {Kind::deviceTypeOrRuntimeUnavailable,
          withReason("Could not obtain DeviceType or SimRuntime for Configuration " + configuration, reason)};
}
SimulatorSetError SimulatorSetError::shutdownAfterCreateFailed(const std::optional<std::string>& reason) {
  return {Kind::shutdownAfterCreateFailed,
          withReason("Could not get newly-created simulator into a shutdown state", reason)};
}
SimulatorSetError SimulatorSetError::simulatorNotInflated(const std::string& udid) {
  return {Kind::simulatorNotInflated, "Expected simulator with UDID " + udid + " to be inflated"};
}
SimulatorSetError SimulatorSetError::simulatorHasNoSet(const std::string& udid) {
  return {Kind::simulatorHasNoSet, "Simulator with UDID " + udid + " does not belong to a simulator set"};
}
SimulatorSetError SimulatorSetError::deviceCreationFailed() {
  return {Kind::deviceCreationFailed, "Failed to create device with no error"};
}
SimulatorSetError SimulatorSetError::deviceCloneFailed() {
  return {Kind::deviceCloneFailed, "Failed to clone device with no error"};
}
SimulatorSetError SimulatorSetError::removalTimedOut() {
  return {Kind::removalTimedOut, "Timed out waiting for Simulator to be removed from set"};
}

// Resolves the request to a device type and runtime, has the set create the device, finds its
// Simulator by UDID and shuts it down before returning it. A failure after the creation step
// leaves the new device in the set, as nothing here deletes it.
std::shared_ptr<Simulator> SimulatorSet::createSimulator(const SimulatorCreationRequest& request,
                                                         std::stop_token cancel) {
  std::shared_ptr<simplat::SimDeviceType> type;
  std::shared_ptr<simplat::SimRuntime> runtime;
  // Loading the service context and resolving the request share one handler, so a ControlCoreError
  // from either is reported as an unavailable type or runtime, with the original text as the
  // reason.
  try {
    auto context = SimulatorServiceContext::sharedServiceContext();
    CoreSimulatorRuntimeIndex index(context->supportedDeviceTypes(), context->supportedRuntimes());
    auto match = index.index().resolve(request);
    // The match holds positions in this index's own lists, so both lookups must use the same index
    // that resolved the request.
    type = index.deviceTypes()[match.device];
    runtime = index.runtimes()[match.runtime];
  } catch (const ControlCoreError& error) {
    throw SimulatorSetError::deviceTypeOrRuntimeUnavailable(request.description(), error.description());
  }
  logDebug(logger_, "Creating device with Type " + type->description() + " Runtime " + runtime->description());
  // The device is named after its type, then after the type's identifier, and gets an empty name
  // when both are absent.
  auto name = type->name().value_or(type->identifier().value_or(""));
  // Capturing by reference is sound because awaitDevice calls the lambda before it returns; only
  // `done` outlives the call.
  auto device = awaitDevice(
      [&](simplat::DeviceCompletion done) {
        deviceSet_->createDeviceAsyncWithType(type, runtime, name, asyncQueue(), done);
      },
      SimulatorSetError::deviceCreationFailed(), cancel);
  // The completion yields a bare device, and callers need the Simulator that this set makes for
  // it. A null lookup means the device was created but is not found in the set.
  auto created = simulator(device->UDID());
  if (!created) throw SimulatorSetError::simulatorNotInflated(device->UDID());
  logDebug(logger_, "Created Simulator " + device->UDID() + " for request " + request.description());
  try {
    created->powerCommands()->shutdown(cancel);
  } catch (const ControlCoreError& error) {
    throw SimulatorSetError::shutdownAfterCreateFailed(error.description());
  }
  return created;
}

std::shared_ptr<Simulator> SimulatorSet::cloneSimulator(const Simulator& source, SimulatorSet& destination,
                                                        std::stop_token cancel) {
  auto device = awaitDevice(
      [&](simplat::DeviceCompletion done) {
        // The clone takes the source's name unchanged, so the two are told apart by UDID.
        deviceSet_->cloneDeviceAsync(source.device(), source.name(), destination.deviceSet(), asyncQueue(), done);
      },
      SimulatorSetError::deviceCloneFailed(), cancel);
  // The new device lives in the destination, so looking it up in this set would miss it whenever
  // the two sets differ.
  auto clone = destination.simulator(device->UDID());
  if (!clone) throw SimulatorSetError::simulatorNotInflated(device->UDID());
  return clone;
}

void SimulatorSet::shutdown(const Simulator& simulator, std::stop_token cancel) {
  // On a const object shared_from_this yields a pointer to const, while the power commands need a
  // mutable Simulator, hence the cast.
  SimulatorPowerCommands(std::const_pointer_cast<Simulator>(simulator.shared_from_this())).shutdown(cancel);
}

// Shuts the device down, deletes it, clears its logs and then waits until the set stops listing
// it. The order matters: an exception from the shutdown or the delete leaves the log directory in
// place.
void SimulatorSet::remove(const std::shared_ptr<Simulator>& simulator, std::stop_token cancel, double removalTimeout) {
  // The log path and UDID are read up front because they are needed after the device has been
  // deleted.
  auto logs = simulator->coreSimulatorLogsDirectory();
  auto udid = simulator->udid();
  auto owner = simulator->device()->deviceSet();
  // Checked before the shutdown, so a device without a set is left in the state it was in.
  if (!owner) throw SimulatorSetError::simulatorHasNoSet(udid);
  logger_->log("Killing Simulator, in preparation for deletion " + simulator->description());
  simulator->powerCommands()->shutdown(cancel);
  logger_->log("Deleting Simulator " + simulator->description());
  awaitCoreSimulatorCompletion(
      [&](CoreSimulatorCallback done) {
        owner->deleteDeviceAsync(simulator->device(), simplat::Dispatch::globalQueue("user-initiated"), done);
      },
      cancel);
  logger_->log("Simulator " + udid + " Deleted");
  // With an error code these filesystem calls report failure instead of throwing it. A log
  // directory that can't be examined is skipped and one that can't be deleted is only logged, so
  // leftover logs do not make the removal fail.
  std::error_code error;
  if (fs::exists(logs, error)) {
    logger_->log("Deleting Simulator Log Directory at " + logs);
    fs::remove_all(logs, error);
    if (error) {
      logger_->error()->log("Failed to delete Simulator Log Directory " + logs + ": " + error.message());
    } else {
      logger_->log("Deleted Simulator Log Directory at " + logs);
    }
  }
  logger_->log("Confirming " + udid + " has been removed from set");
  // The delete's completion is not taken as proof that the device has left the list, so success is
  // reported only after the list itself has been checked.
  confirmRemoved(udid, cancel, removalTimeout);
  logger_->log(udid + " has been removed from set");
}

void SimulatorSet::confirmRemoved(const std::string& udid, std::stop_token cancel, double timeout) {
  // The steady clock keeps the deadline correct when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    checkCancellation(cancel);
    bool listed = false;
    // Once a match is found, the short circuit skips the UDID comparison for the remaining
    // devices.
    for (const auto& device : deviceSet_->availableDevices()) listed = listed || device->UDID() == udid;
    if (!listed) return;
    // The deadline is tested after the list, so even a timeout of 0 makes one full check, and a
    // device that leaves just before the deadline still counts as removed. With 30 seconds and
    // pauses of 100 ms there are at most about 300 checks.
    if (std::chrono::steady_clock::now() >= deadline) throw SimulatorSetError::removalTimedOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SimulatorSet::removeAll(const std::vector<std::shared_ptr<Simulator>>& simulators, std::stop_token cancel) {
  for (const auto& simulator : simulators) remove(simulator, cancel);
}

void SimulatorSet::removeAll(std::stop_token cancel) { removeAll(allSimulators(), cancel); }

}  // namespace QZSimulatorControl

/*
 * Brings a simulator to the shutdown state by a route that depends on its current state, and
 * builds reboot and erase on top of that. A creating simulator is first given time to settle and
 * is erased if the wait fails; other running states get a shutdown request. Each request blocks on
 * CoreSimulator's completion handler, and in the power commands a bounded wait for the shutdown
 * state follows, since the two are checked separately.
 */
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/CoreSimulatorNotifier.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;

void SimulatorPowerCommands::shutdown(std::stop_token cancel) {
  auto udid = simulator_->udid();
  logDebug(simulator_->logger(), "Starting Safe Shutdown of " + udid);
  // An unknown state is refused before any request is sent, as neither route below can be chosen
  // for it.
  if (simulator_->state() == TargetState::unknown) throw SimulatorStateError::unknownState("prepare for usage");
  if (simulator_->state() == TargetState::shutdown) {
    logDebug(simulator_->logger(), "Shutdown of " + udid + " succeeded as it is already shutdown");
    return;
  }
  if (simulator_->state() == TargetState::creating) {
    transitionCreatingToShutdown(cancel);
  } else {
    shutdownSimulator(cancel);
  }
}

void SimulatorPowerCommands::transitionCreatingToShutdown(std::stop_token cancel) {
  // A ControlCoreError from the wait is dropped and leads to the erase, which removes the
  // simulator's contents; other exception types go to the caller and nothing is erased.
  try {
    TargetResolveState(*simulator_, TargetState::shutdown,
                       PollDeadline(timeout_, "Simulator to resolve state shutdown"), cancel);
    return;
  } catch (const ControlCoreError&) {}
  eraseCreatingSimulator(cancel);
}

void SimulatorPowerCommands::shutdownSimulator(std::stop_token cancel) {
  logDebug(simulator_->logger(), "Shutting down Simulator " + simulator_->udid());
  auto device = simulator_->device();
  try {
    awaitCoreSimulatorCompletion(
        [&](CoreSimulatorCallback done) {
          device->shutdownAsyncWithCompletionQueue(simplat::Dispatch::globalQueue("user-initiated"), done);
        },
        cancel);
  } catch (const CoreSimulatorError& error) {
    // The device can reach shutdown between the state check in shutdown() and this request. That
    // answer counts as success and still goes through the wait below; any other code is rethrown.
    if (error.code() != simplat::alreadyShutdownCode) throw;
    simulator_->logger()->log("Got Error Code " + std::to_string(error.code()) +
                              " from shutdown, simulator is already shutdown");
  }
  TargetResolveState(*simulator_, TargetState::shutdown, PollDeadline(timeout_, "Simulator to resolve state shutdown"),
                     cancel);
}

void SimulatorPowerCommands::eraseCreatingSimulator(std::stop_token cancel) {
  logDebug(simulator_->logger(), "Erasing Simulator " + simulator_->udid());
  auto device = simulator_->device();
  awaitCoreSimulatorCompletion(
      [&](CoreSimulatorCallback done) {
        device->eraseContentsAndSettingsAsyncWithCompletionQueue(simplat::Dispatch::globalQueue("user-initiated"),
                                                                 done);
      },
      cancel);
  TargetResolveState(*simulator_, TargetState::shutdown,
                     PollDeadline(timeout_, "Simulator to transition from Creating -> Shutdown"), cancel);
}

// The order matters: boot() accepts only a simulator that is shut down, or returns at once for a
// booted one. The default configuration includes verifyUsable, so this returns after a terminal
// boot status.
void SimulatorPowerCommands::reboot(std::stop_token cancel) {
  shutdown(cancel);
  SimulatorLifecycleCommands(simulator_).boot(SimulatorBootConfiguration::defaultConfiguration(), cancel);
}

void Simulator::erase(std::stop_token cancel) {
  // Contents are erased only after shutdown() has returned normally; if it throws, nothing is
  // erased.
  powerCommands()->shutdown(cancel);
  logger_->log("Erasing " + description());
  auto device = device_;
  awaitCoreSimulatorCompletion(
      [&](CoreSimulatorCallback done) {
        device->eraseContentsAndSettingsAsyncWithCompletionQueue(simplat::Dispatch::mainQueue(), done);
      },
      cancel);
  logger_->log("Erased " + description());
}

}  // namespace QZSimulatorControl

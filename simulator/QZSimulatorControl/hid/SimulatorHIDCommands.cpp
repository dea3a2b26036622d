/*
 * Routes HID input for one simulator through a single shared engine, built on demand by the
 * connection's factory, and closes that engine together with the vendor-defined transport.
 */
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"

#include <future>

#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorControl {

SimulatorHIDCommands::SimulatorHIDCommands(const std::weak_ptr<Simulator>& simulator)
    : SimulatorHIDCommands(simulator, std::make_shared<SimulatorVendorHIDTransport>(simulator)) {}

SimulatorHIDCommands::SimulatorHIDCommands(const std::weak_ptr<Simulator>& simulator,
                                           std::shared_ptr<SimulatorVendorHIDTransport> vendorDefined)
    : input_(SimulatorSharedConnection<std::shared_ptr<SimulatorHID>>::make([simulator] {
        // The factory captures only a weak reference and locks it for one attempt, so a simulator
        // that is gone ends in an error.
        auto strong = simulator.lock();
        if (!strong) throw WeakTargetError::simulator();
        return SimulatorHID::make(*strong);
      })),
      vendorDefined_(std::move(vendorDefined)) {}

std::shared_ptr<SimulatorHID> SimulatorHIDCommands::connect(std::stop_token cancel) {
  return input_->connection(cancel);
}

// An exception from close() stays in the future, because wait() does not rethrow it as get()
// would.
void SimulatorHIDCommands::disconnect() {
  auto attempt = input_->reset();
  if (vendorDefined_) vendorDefined_->disconnect();
  if (!attempt) return;
  std::shared_ptr<SimulatorHID> engine;
  try {
    engine = attempt->waitIgnoringCancellation();
  } catch (...) {
    return;
  }
  // Its own task, out of reach of the caller's cancellation.
  std::async(std::launch::async, [engine] { engine->close(); }).wait();
}

}  // namespace QZSimulatorControl

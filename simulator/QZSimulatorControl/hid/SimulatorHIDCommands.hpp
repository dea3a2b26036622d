// SimulatorHIDCommands: the per-simulator front door of HID input. connect()
// gives the simulator's one shared engine, negotiated by the first caller;
// disconnect() forgets and closes it and disconnects the vendor-defined
// transport, so the next connect() negotiates afresh (the set's observer
// calls it on every device-state change). Holds the simulator weakly.
#pragma once

#include <memory>
#include <stop_token>

#include "QZSimulatorControl/hid/SimulatorHID.hpp"
#include "QZSimulatorControl/hid/SimulatorSharedConnection.hpp"
#include "QZSimulatorControl/hid/SimulatorVendorHIDTransport.hpp"

namespace QZSimulatorControl {

class SimulatorHIDCommands {
 public:
  explicit SimulatorHIDCommands(const std::weak_ptr<Simulator>& simulator);
  SimulatorHIDCommands(const std::weak_ptr<Simulator>& simulator,
                       std::shared_ptr<SimulatorVendorHIDTransport> vendorDefined);

  /// The shared engine; throws what negotiation throws, or WeakTargetError.
  std::shared_ptr<SimulatorHID> connect(std::stop_token cancel = {});
  /// Never fails; an attempt in flight is awaited and its engine closed.
  void disconnect();

  const std::shared_ptr<SimulatorVendorHIDTransport>& vendorDefined() const { return vendorDefined_; }

 private:
  std::shared_ptr<SimulatorSharedConnection<std::shared_ptr<SimulatorHID>>> input_;
  std::shared_ptr<SimulatorVendorHIDTransport> vendorDefined_;
};

}  // namespace QZSimulatorControl

#include "QZSimulatorControl/orientation/SimulatorOrientationCommands.hpp"

#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/DeviceOrientation.hpp"

namespace QZSimulatorControl {

SimulatorOrientationError SimulatorOrientationError::unwritable(SimulatorDeviceOrientation orientation) {
  return SimulatorOrientationError("Device orientation " + rawValue(orientation) +
                                   " cannot be set; choose portrait, portraitUpsideDown, landscapeLeft or "
                                   "landscapeRight");
}

SimulatorOrientationError SimulatorOrientationError::unreadable(const std::string& udid) {
  return SimulatorOrientationError("simulator " + udid + " reports no orientation");
}

SimulatorDeviceOrientation SimulatorOrientationCommands::current() const {
  auto raw = simplat::readDeviceOrientation(simulator_->device()->directory());
  auto orientation = raw ? simulatorDeviceOrientation(*raw) : std::nullopt;
  if (!orientation) throw SimulatorOrientationError::unreadable(simulator_->udid());
  return *orientation;
}

void SimulatorOrientationCommands::set(SimulatorDeviceOrientation orientation) const {
  using enum SimulatorDeviceOrientation;
  if (orientation == unknown || orientation == faceUp || orientation == faceDown) {
    throw SimulatorOrientationError::unwritable(orientation);
  }
  try {
    simplat::writeDeviceOrientation(simulator_->device()->directory(), rawValue(orientation));
  } catch (const std::exception& error) {
    throw SimulatorOrientationError("setting " + simulator_->udid() + "'s orientation failed: " + error.what());
  }
}

}  // namespace QZSimulatorControl

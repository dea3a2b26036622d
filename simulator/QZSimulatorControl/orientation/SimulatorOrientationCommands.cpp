#include "QZSimulatorControl/orientation/SimulatorOrientationCommands.hpp"

namespace QZSimulatorControl {

SimulatorDeviceOrientation SimulatorOrientationCommands::current(std::stop_token cancel) const {
  return SimulatorOrientationProtocol::read(*simulator_, cancel);
}

void SimulatorOrientationCommands::set(SimulatorDeviceOrientation orientation, std::stop_token cancel) const {
  writeOrientation(*simulator_, orientation, cancel);
}

}  // namespace QZSimulatorControl

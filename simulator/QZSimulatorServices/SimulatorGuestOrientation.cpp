/*
 * Builds a simulator's orientation commands around a callback that runs one guest service action
 * through runVenmoor; the callback holds its own shared pointer, keeping the simulator alive while
 * it exists.
 */
#include "QZSimulatorServices/SimulatorGuestOrientation.hpp"

#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"

namespace QZSimulatorServices {

QZSimulatorControl::SimulatorOrientationCommands orientationCommands(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator) {
  return QZSimulatorControl::SimulatorOrientationCommands(
      simulator,
      [simulator](const std::string& service, const std::string& action, const std::vector<std::string>& arguments) {
        return runVenmoor(simulator, service, action, arguments);
      });
}

}  // namespace QZSimulatorServices

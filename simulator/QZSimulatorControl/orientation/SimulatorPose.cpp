/*
 * Words a pose for messages and reads the clock that bounds the confirmation loop.
 */
#include "QZSimulatorControl/orientation/SimulatorPose.hpp"

#include "QZControlCore/runtime/Text.hpp"

namespace QZSimulatorControl {

std::string SimulatorPose::description() const {
  if (auto hinge = std::get_if<SimulatorHingeAngle>(&value)) {
    return "hinge at " + QZControlCore::formatSeconds(hinge->degrees()) + " degrees";
  }
  return "device orientation " + rawValue(std::get<SimulatorDeviceOrientation>(value));
}

double poseClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // Whole seconds plus the nanosecond part as a fraction: 12 s and 500,000,000 ns give 12.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace QZSimulatorControl

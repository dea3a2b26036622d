/*
 * Reads, writes and confirms the device orientation by picking a source and delegating the work. A
 * read goes to the CoreDevice service or, when a guest runner is held and the capabilities favour
 * it, to the guest, whose JSON record is turned into an orientation. A confirmed write runs the
 * polling loop of PoseCommands, which calls back into the plain write and the read here.
 */
#include "QZSimulatorControl/orientation/SimulatorOrientationCommands.hpp"

#include <nlohmann/json.hpp>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"

namespace QZSimulatorControl {

SimulatorDeviceOrientation SimulatorOrientationCommands::current(std::stop_token cancel) {
  if (!guest_) return SimulatorOrientationProtocol::read(*simulator_, cancel);
  // The capabilities are asked for only once a guest runner is known to exist; without one the
  // service is the sole source.
  auto capabilities = resolveMotionCapabilities(*simulator_, cancel);
  if (orientationReadBackend(capabilities) == OrientationReadBackend::legacyService)
    return SimulatorOrientationProtocol::read(*simulator_, cancel);
  return fromMotionStateRecord(guest_("orientation", "get", {}));
}

void SimulatorOrientationCommands::set(const SimulatorDeviceOrientation& orientation, std::stop_token cancel) {
  writeOrientation(*simulator_, orientation, cancel);
}

SimulatorDisplayConfiguration SimulatorOrientationCommands::set(SimulatorDeviceOrientation orientation,
                                                                double confirmingWithin, std::stop_token cancel) {
  // Qualified because the set overloads of this class hide the four-argument one of the base
  // template.
  return PoseCommands::set(orientation, confirmingWithin, confirmationInterval, cancel);
}

void SimulatorOrientationCommands::set(SimulatorHIDDeviceOrientation orientation,
                                       SimulatorOrientationConvention convention, std::stop_token cancel) {
  writeOrientation(*simulator_, orientation, convention, cancel);
}

SimulatorDisplayConfiguration SimulatorOrientationCommands::settledConfiguration(double seconds,
                                                                                 std::stop_token cancel) {
  return simulator_->displays()->settledConfiguration(seconds, cancel);
}

SimulatorDeviceOrientation SimulatorOrientationCommands::fromMotionStateRecord(const std::string& json) {
  std::int64_t state = 0;
  try {
    // A missing key, text that is not JSON and a value that is not a number all end in the catch
    // below. The range is checked after the try, so a 9 fails with the error of
    // orientationOfMotionState instead.
    state = nlohmann::json::parse(json).at("orientation").get<std::int64_t>();
  } catch (const nlohmann::json::exception& error) {
    throw SimulatorControlError("The guest's motion state could not be decoded: " + std::string(error.what()));
  }
  return orientationOfMotionState(state);
}

}  // namespace QZSimulatorControl

/*
 * Joins two separate reads of a simulator into one set of hardware features. The display read is
 * handed over beforehand through the simulator's command cache, wrapped in a slot type, and
 * fetched from there when capabilities are asked for. Its result or its error travels as one
 * variant into make, which decides whether an error is tolerable.
 */
#include "QZSimulatorControl/orientation/SimulatorCapabilities.hpp"

#include <algorithm>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/orientation/SimulatorOrientation.hpp"

namespace QZSimulatorControl {
namespace {

// Gives the cache a distinct type to find the reading by; an empty function means that none was
// registered.
struct ReadingSlot {
  DisplayConfigurationReading read;
};

}  // namespace

void registerDisplayConfigurationReading(const Simulator& simulator, DisplayConfigurationReading read) {
  simulator.commandCache().registerValue(std::make_shared<ReadingSlot>(ReadingSlot{std::move(read)}));
}

SimulatorCapabilities SimulatorCapabilities::make(
    const MotionCapabilities& motion, const std::variant<SimulatorDisplayConfiguration, std::exception_ptr>& displays) {
  SimulatorCapabilities capabilities{motion.hingeAngle.value_or(false), motion.deviceMotionState.value_or(false),
                                     false};
  if (auto configuration = std::get_if<SimulatorDisplayConfiguration>(&displays)) {
    // One integrated display gives false and two give true; displays that are not integrated do
    // not count.
    capabilities.multipleDisplays =
        std::count_if(configuration->displays.begin(), configuration->displays.end(),
                      [](const SimulatorDisplay& display) { return display.isIntegrated; }) > 1;
    return capabilities;
  }
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(displays));
  } catch (const SimulatorCoreDeviceError& error) {
    if (error.kind() != SimulatorCoreDeviceError::Kind::unsupported) throw;
  }
  return capabilities;
}

SimulatorCapabilities simulatorCapabilities(const Simulator& simulator, std::stop_token cancel) {
  auto motion = resolveMotionCapabilities(simulator, cancel);
  auto slot = simulator.commandCache().resolve<ReadingSlot>([] { return std::make_shared<ReadingSlot>(); });
  std::variant<SimulatorDisplayConfiguration, std::exception_ptr> displays;
  try {
    if (!slot->read) throw SimulatorCoreDeviceError::unsupported("display configuration");
    displays = slot->read(cancel);
  } catch (...) {
    // Catches everything, cancellation included, because make rethrows whatever is not an
    // unsupported error.
    displays = std::current_exception();
  }
  return SimulatorCapabilities::make(motion, displays);
}

}  // namespace QZSimulatorControl

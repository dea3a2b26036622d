/*
 * Maps HID points and routes onto a simulator's displays. A route is either the sole display or a
 * selected one, and the accessors hide that difference. normalisedPoint() turns an interface point
 * into panel fractions with the route's geometry or, without a route, the main screen.
 */
#include "QZSimulatorControl/hid/SimulatorHIDDisplayBinding.hpp"

#include <cmath>

#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorControl {

SimulatorDisplayGeometry SimulatorHIDRoutedDisplay::geometry() const {
  if (auto selected = std::get_if<Selected>(&value)) return selected->display.geometry();
  const auto& sole = std::get<Sole>(value).display.value;
  if (auto display = std::get_if<SimulatorDisplay>(&sole)) return display->geometry();
  return std::get<SimulatorDisplayGeometry>(sole);
}

SimulatorInteractionDisplay SimulatorHIDRoutedDisplay::interactionDisplay() const {
  if (auto selected = std::get_if<Selected>(&value)) return {selected->display};
  return std::get<Sole>(value).display;
}

std::uint64_t SimulatorHIDRoutedDisplay::target() const {
  auto selected = std::get_if<Selected>(&value);
  return selected ? selected->id : 0;
}

// A selected display with id 0 has the same target as a sole one, so the case itself is compared
// as well.
bool SimulatorHIDRoutedDisplay::hasSameConfiguration(const SimulatorHIDRoutedDisplay& other) const {
  return isSelected() == other.isSelected() && target() == other.target() &&
         interactionDisplay().hasSameConfiguration(other.interactionDisplay());
}

namespace {
// The default slot made by the resolver holds a null pointer, which is how "nothing registered"
// reaches the caller.
struct DisplayCommandsSlot {
  std::shared_ptr<SimulatorHIDDisplayCommands> commands;
};
}  // namespace

std::shared_ptr<SimulatorHIDDisplayCommands> hidDisplayCommands(const Simulator& simulator) {
  return simulator.commandCache()
      .resolve<DisplayCommandsSlot>([] { return std::make_shared<DisplayCommandsSlot>(); })
      ->commands;
}

void registerHIDDisplayCommands(const Simulator& simulator, std::shared_ptr<SimulatorHIDDisplayCommands> commands) {
  simulator.commandCache().registerValue(
      std::make_shared<DisplayCommandsSlot>(DisplayCommandsSlot{std::move(commands)}));
}

SimulatorHIDPoint normalisedPoint(SimulatorHIDPoint point, const std::optional<SimulatorHIDRoutedDisplay>& display,
                                  SimulatorSize mainScreenSize, float mainScreenScale) {
  if (!display) {
    // At scale 3 on a screen 1200 pixels wide, x = 100 gives 100 * 3 / 1200 = 0.25.
    double scale = mainScreenScale;
    return {point.x * scale / mainScreenSize.width, point.y * scale / mainScreenSize.height};
  }
  auto geometry = display->geometry();
  auto unrotated = geometry.unrotatedPoint(point);
  // Dividing by the magnitude of the bounds keeps a negative width or height from flipping the
  // fraction's sign.
  return {unrotated.x * geometry.scale / std::fabs(geometry.bounds.width),
          unrotated.y * geometry.scale / std::fabs(geometry.bounds.height)};
}

}  // namespace QZSimulatorControl

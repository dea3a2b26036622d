#include "QZSimulatorControl/settings/SimulatorPreferencesCommands.hpp"

#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace {
/// The US layout, as the simulator's own keyboard menu picks by default.
constexpr std::uint32_t usKeyboardType = 0;
}  // namespace

void SimulatorPreferencesCommands::apply(const SimulatorSetting& setting) {
  const auto& keyboard = std::get<SimulatorSetting::HardwareKeyboard>(setting.value);
  simplat::ErrorPtr error;
  if (!simulator_->device()->setHardwareKeyboardEnabled(keyboard.enabled, usKeyboardType, &error))
    throwPlatformError(error);
}

}  // namespace QZSimulatorControl

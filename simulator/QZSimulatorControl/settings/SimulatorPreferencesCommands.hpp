// Device settings of one simulator applied through CoreSimulator; made anew
// on each use.
#pragma once

#include <memory>
#include <variant>

namespace QZSimulatorControl {

class Simulator;

/// One setting with its value.
struct SimulatorSetting {
  struct HardwareKeyboard {
    bool enabled;
  };
  std::variant<HardwareKeyboard> value;

  /// Whether the host keyboard acts as the simulator's hardware keyboard.
  static SimulatorSetting hardwareKeyboard(bool enabled) { return {HardwareKeyboard{enabled}}; }
};

class SimulatorPreferencesCommands {
 public:
  explicit SimulatorPreferencesCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  /// Throws CoreSimulator's error unchanged.
  void apply(const SimulatorSetting& setting);

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

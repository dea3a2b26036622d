// The physical orientation of a simulated device, with its text raw values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace QZSimulatorControl {

enum class SimulatorDeviceOrientation {
  unknown,
  portrait,
  portraitUpsideDown,
  landscapeLeft,
  landscapeRight,
  faceUp,
  faceDown
};

inline constexpr std::array<std::string_view, 7> simulatorDeviceOrientationRawValues{
    "unknown", "portrait", "portraitUpsideDown", "landscapeLeft", "landscapeRight", "faceUp", "faceDown"};

inline std::string rawValue(SimulatorDeviceOrientation orientation) {
  return std::string(simulatorDeviceOrientationRawValues[static_cast<std::size_t>(orientation)]);
}

/// Nothing for a text that names no orientation.
inline std::optional<SimulatorDeviceOrientation> simulatorDeviceOrientation(std::string_view raw) {
  for (std::size_t i = 0; i < simulatorDeviceOrientationRawValues.size(); ++i) {
    if (simulatorDeviceOrientationRawValues[i] == raw) return static_cast<SimulatorDeviceOrientation>(i);
  }
  return std::nullopt;
}

}  // namespace QZSimulatorControl

// Keymap: key names and typed text as keyboard HID events of a US layout
// (USB HID usages of the keyboard page). Tables are built once, on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace PlaxonSim::Keymap {

inline constexpr std::uint32_t leftShift = 225;
inline constexpr std::uint32_t leftCommand = 227;

/// One key stroke: shift down, key down, key up, shift up (shift only when asked).
std::vector<QZSimulatorControl::SimulatorHIDEvent> press(std::uint32_t usage, bool shift);
/// A named key or editing command ("Page_Up", "select-all"); nothing when unknown.
std::optional<std::vector<QZSimulatorControl::SimulatorHIDEvent>> pressNamed(const std::string& name);
/// One composite for the text and the number of characters that could not be typed.
std::pair<QZSimulatorControl::SimulatorHIDEvent, std::size_t> eventsTyping(const std::string& text);

}  // namespace PlaxonSim::Keymap

// Binds a simulator's display commands to the parts that were written
// against narrow seams: HID operations (routing, generations, confirmation,
// following configurations) and the capability summary (the display
// configuration read).
#pragma once

#include <memory>
#include <stop_token>

namespace QZSimulatorControl {

class DisplayCommands;
class Simulator;
class SimulatorHIDDisplayCommands;
struct SimulatorDisplayConfiguration;

/// The capability summary's display read: one read, settled or not, taken
/// as a configuration; throws the read's error.
SimulatorDisplayConfiguration capabilityDisplayConfiguration(DisplayCommands& displays, std::stop_token stop = {});

/// HID operations' view of `displays`.
std::shared_ptr<SimulatorHIDDisplayCommands> hidDisplayCommandsOf(std::shared_ptr<DisplayCommands> displays);

/// Registers the simulator's display commands with its HID commands and its
/// capability reading.
void bindSimulatorDisplays(const std::shared_ptr<Simulator>& simulator);

}  // namespace QZSimulatorControl

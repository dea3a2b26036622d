// What HID input needs of a simulator's displays: the display an
// operation's touches are routed to (with its digitizer target), the
// display commands seen through the narrow interface HID operations use,
// and the mapping of an interface point to the fraction of the unrotated
// panel that transports send. The display side implements the interface and
// registers it in the simulator's command cache; a simulator without one
// delivers touches unbound (each transport maps them by the main screen).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>

#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"

namespace QZSimulatorControl {

class Simulator;

/// A display an interaction is routed to over the digitizer: the sole
/// interaction display, or a display selected among several with its
/// digitizer target.
struct SimulatorHIDRoutedDisplay {
  struct Sole {
    SimulatorInteractionDisplay display;
    bool operator==(const Sole&) const = default;
  };
  struct Selected {
    SimulatorDisplay display;
    std::uint64_t id = 0;  ///< the digitizer target
    bool operator==(const Selected&) const = default;
  };
  std::variant<Sole, Selected> value;
  bool operator==(const SimulatorHIDRoutedDisplay&) const = default;

  SimulatorDisplayGeometry geometry() const;
  SimulatorInteractionDisplay interactionDisplay() const;
  /// The route's target: its id when selected, 0 for the sole display.
  std::uint64_t target() const;
  bool isSelected() const { return std::holds_alternative<Selected>(value); }
  /// Same case, same digitizer target, same display configuration.
  bool hasSameConfiguration(const SimulatorHIDRoutedDisplay& other) const;
};

/// The display commands of a simulator as HID operations use them.
class SimulatorHIDDisplayCommands {
 public:
  virtual ~SimulatorHIDDisplayCommands() = default;
  /// Resolves the display to act on: nothing on a fallback resolution;
  /// throws SimulatorDisplayError::transitioning during a transition and the
  /// errors of resolution and of the digitizer target.
  virtual std::optional<SimulatorHIDRoutedDisplay> route(std::stop_token cancel) = 0;
  /// The tracker's latest configuration generation, or nothing.
  virtual std::optional<std::uint64_t> latestGeneration() = 0;
  /// Confirms the caller's selection against the routed display and the
  /// latest configuration; throws the confirmation error.
  virtual void confirm(const QZControlCore::DisplaySelection& selection,
                       const std::optional<SimulatorInteractionDisplay>& routedTo) = 0;
  /// Calls `each` with every configuration (settled?, generation) followed at
  /// the polling interval (seconds) until it returns false, the stream ends
  /// or `cancel` is stopped.
  virtual void followConfigurations(double polling, std::stop_token cancel,
                                    const std::function<bool(bool settled, std::uint64_t generation)>& each) = 0;
};

/// The simulator's registered display commands, or null.
std::shared_ptr<SimulatorHIDDisplayCommands> hidDisplayCommands(const Simulator& simulator);
void registerHIDDisplayCommands(const Simulator& simulator, std::shared_ptr<SimulatorHIDDisplayCommands> commands);

/// An interface point as a fraction of the unrotated panel: by the route's
/// geometry when there is one (throws invalidPoint outside it), else by the
/// main screen (pixels) and its scale, unrotated and unchecked.
SimulatorHIDPoint normalisedPoint(SimulatorHIDPoint point, const std::optional<SimulatorHIDRoutedDisplay>& display,
                                  SimulatorSize mainScreenSize, float mainScreenScale);

}  // namespace QZSimulatorControl

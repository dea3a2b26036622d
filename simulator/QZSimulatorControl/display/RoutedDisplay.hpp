// The display an interaction is bound to (RoutedDisplay: the one display the
// simulator resolved to, or one chosen among several with the channel's
// number for it) and the check that a binding still honours the caller's
// display selection. Values only.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"

namespace QZSimulatorControl {

/// Route markers: which kind of number a selected route carries.
struct AccessibilityRoute {};
struct DigitizerRoute {};

template <class Route>
struct RoutedDisplay {
  struct Sole {
    SimulatorInteractionDisplay display;
    bool operator==(const Sole&) const = default;
  };
  struct Selected {
    SimulatorDisplay display;
    std::uint32_t id = 0;
    bool operator==(const Selected&) const = default;
  };
  std::variant<Sole, Selected> value;
  bool operator==(const RoutedDisplay&) const = default;

  SimulatorInteractionDisplay interactionDisplay() const {
    if (auto* sole = std::get_if<Sole>(&value)) return sole->display;
    return {std::get<Selected>(value).display};
  }
  SimulatorDisplayGeometry geometry() const {
    auto display = interactionDisplay();
    if (auto* identified = std::get_if<SimulatorDisplay>(&display.value)) return identified->geometry();
    return std::get<SimulatorDisplayGeometry>(display.value);
  }
  /// In interface points, at the origin.
  SimulatorRect bounds() const {
    auto size = geometry().pointSize();
    return {0, 0, size.width, size.height};
  }
  bool hasSameConfiguration(const RoutedDisplay& other) const {
    if (value.index() != other.value.index()) return false;
    if (auto* selected = std::get_if<Selected>(&value)) {
      if (selected->id != std::get<Selected>(other.value).id) return false;
    }
    return interactionDisplay().hasSameConfiguration(other.interactionDisplay());
  }
  /// The id of a selected accessibility route; none for a sole one.
  std::optional<std::uint32_t> accessibilityID() const requires std::is_same_v<Route, AccessibilityRoute> {
    if (auto* selected = std::get_if<Selected>(&value)) return selected->id;
    return std::nullopt;
  }
};

/// Throws when the route or the latest configuration no longer honours the
/// selection: inactiveDisplay, changed, or unsupportedCapability for `main`.
void confirm(const QZControlCore::DisplaySelection& selection,
             const std::optional<SimulatorInteractionDisplay>& routedTo,
             const std::optional<SimulatorDisplayConfiguration>& latest);

}  // namespace QZSimulatorControl

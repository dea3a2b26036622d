// The settled view of a simulator's displays at one moment: its displays,
// the display interactions go to, whether a display change is under way,
// and the generation that moves on when the interaction displays change.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "QZSimulatorControl/display/SimulatorDisplay.hpp"

namespace QZSimulatorControl {

struct SimulatorDisplayConfiguration {
  struct Identified {
    SimulatorDisplay display;
    bool operator==(const Identified&) const = default;
  };
  struct Unidentified {
    SimulatorDisplayGeometry geometry;
    bool operator==(const Unidentified&) const = default;
  };
  struct Unresolved {
    bool operator==(const Unresolved&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  using ActiveDisplay = std::variant<Identified, Unidentified, Unresolved, Unknown>;

  struct Transitioning {
    std::optional<SimulatorDisplay> incoming;
    bool operator==(const Transitioning&) const = default;
  };
  struct Settled {
    bool operator==(const Settled&) const = default;
  };
  using Phase = std::variant<Transitioning, Settled>;

  std::uint64_t generation = 1;
  std::vector<SimulatorDisplay> displays;  ///< sorted by uniqueID; empty for legacy reports
  ActiveDisplay active = Unknown{};
  Phase phase = Settled{};
  bool operator==(const SimulatorDisplayConfiguration&) const = default;

  /// The identified display interactions go to; throws SimulatorDisplayError
  /// (transitioning, ambiguous, none active) or SimulatorDisplayInteractionError.
  SimulatorDisplay activeDisplay() const;
  /// The geometry interactions go to (a legacy display's too); throws as above.
  SimulatorDisplayGeometry activeGeometry() const;
  bool isSettled() const { return std::holds_alternative<Settled>(phase); }
};

}  // namespace QZSimulatorControl

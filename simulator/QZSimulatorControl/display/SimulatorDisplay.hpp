// Display records of a simulator and their arithmetic: rotation, geometry
// (point sizes, the mapping of an interface point and of a screen edge to
// the unrotated panel), the display with its identity, the display an
// interaction is bound to; and the errors of display operations and of
// interactions that cannot be mapped to a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

enum class SimulatorDisplayRotation { upright, clockwise, upsideDown, counterclockwise };
/// "rot0", "rot90", "rot180", "rot270".
std::string rawValue(SimulatorDisplayRotation rotation);
std::optional<SimulatorDisplayRotation> displayRotation(const std::string& rawValue);
bool isQuarterTurn(SimulatorDisplayRotation rotation);
std::int32_t exifOrientation(SimulatorDisplayRotation rotation);

enum class SimulatorDisplayActivity { active, inactive, unknown };

struct SimulatorSize {
  double width = 0, height = 0;
  bool operator==(const SimulatorSize&) const = default;
};

struct SimulatorRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SimulatorRect&) const = default;
};

struct SimulatorDisplayGeometry {
  SimulatorRect bounds;  ///< pixels of the unrotated panel
  double scale = 1;      ///< pixels per point
  SimulatorDisplayRotation rotation = SimulatorDisplayRotation::upright;
  bool operator==(const SimulatorDisplayGeometry&) const = default;

  SimulatorSize pointSize() const;
  SimulatorSize unrotatedPointSize() const;
  /// Rounded to whole pixels, halves away from zero.
  SimulatorSize surfacePixelSize() const;
  /// Interface point to unrotated panel point; throws
  /// SimulatorDisplayInteractionError::invalidPoint outside the bounds.
  SimulatorHIDPoint unrotatedPoint(SimulatorHIDPoint point) const;
  SimulatorHIDEdge unrotatedEdge(SimulatorHIDEdge edge) const;
};

struct SimulatorDisplay {
  std::string uniqueID;
  std::string name;
  SimulatorDisplayActivity activity = SimulatorDisplayActivity::unknown;
  bool isPrimary = false;
  bool isIntegrated = false;
  SimulatorRect bounds;
  double scale = 1;
  SimulatorDisplayRotation rotation = SimulatorDisplayRotation::upright;
  bool operator==(const SimulatorDisplay&) const = default;

  bool isActive() const { return activity == SimulatorDisplayActivity::active; }
  SimulatorDisplayGeometry geometry() const { return {bounds, scale, rotation}; }
  /// Pixel size in interface orientation.
  SimulatorSize size() const;
  /// Name and primary flag do not count.
  bool hasSameConfiguration(const SimulatorDisplay& other) const;
};

struct SimulatorInteractionDisplay {
  std::variant<SimulatorDisplay, SimulatorDisplayGeometry> value;  ///< identified, legacy
  bool operator==(const SimulatorInteractionDisplay&) const = default;
  bool hasSameConfiguration(const SimulatorInteractionDisplay& other) const;
};

class SimulatorDisplayError : public SimulatorControlError, public SimulatorFailureClassifying {
 public:
  enum class Kind { ambiguousActiveDisplays, screensNotReported, changed, transitioning, noActiveIntegratedDisplay };
  static SimulatorDisplayError ambiguousActiveDisplays(const std::vector<std::string>& identities);
  static SimulatorDisplayError screensNotReported(double within);
  static SimulatorDisplayError changed();
  static SimulatorDisplayError transitioning();
  static SimulatorDisplayError noActiveIntegratedDisplay();
  Kind kind() const { return kind_; }
  /// The payloads of ambiguousActiveDisplays and screensNotReported.
  const std::vector<std::string>& identities() const { return identities_; }
  double within() const { return within_; }
  SimulatorFailureKind failureKind() const override { return SimulatorFailureKind::notReady(); }

 private:
  SimulatorDisplayError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::vector<std::string> identities_;
  double within_ = 0;
};

class SimulatorDisplayInteractionError : public SimulatorControlError, public SimulatorFailureClassifying {
 public:
  enum class Kind { unsupportedCapability, inactiveDisplay, missingMapping, invalidPoint, nonFinitePoint };
  static SimulatorDisplayInteractionError unsupportedCapability(const std::string& capability);
  static SimulatorDisplayInteractionError inactiveDisplay(const std::string& uniqueID);
  static SimulatorDisplayInteractionError missingMapping(const std::string& uniqueID);
  static SimulatorDisplayInteractionError invalidPoint(SimulatorHIDPoint point, SimulatorSize bounds);
  static SimulatorDisplayInteractionError nonFinitePoint(SimulatorHIDPoint point);
  Kind kind() const { return kind_; }
  SimulatorFailureKind failureKind() const override;

 private:
  SimulatorDisplayInteractionError(Kind kind, std::string text, std::string capability = {})
      : SimulatorControlError(std::move(text)), kind_(kind), capability_(std::move(capability)) {}
  Kind kind_;
  std::string capability_;
};

}  // namespace QZSimulatorControl

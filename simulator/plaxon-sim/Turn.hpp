// Turn: the interface's quarter-turn rotation relative to the panel, with
// the geometry between interface and panel (sizes, points, edges), and
// OrientationRecord, the last orientation given to each simulator, kept in
// ~/Library/Caches/plaxon/simulator-orientation.json keyed by the boot.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "QZSimulatorControl/display/SimulatorDeviceOrientation.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace PlaxonSim {

using QZSimulatorControl::SimulatorDeviceOrientation;
using QZSimulatorControl::SimulatorHIDEdge;

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class Turn {
 public:
  enum Value { upright, clockwise, upsideDown, counterclockwise };
  constexpr Turn(Value value) : value_(value) {}
  explicit Turn(SimulatorDeviceOrientation orientation);
  /// Nothing for a text other than "rot0", "rot90", "rot180", "rot270".
  static std::optional<Turn> fromRawValue(const std::string& raw);

  Value value() const { return value_; }
  std::string rawValue() const;
  bool isQuarter() const { return value_ == clockwise || value_ == counterclockwise; }
  Size interfaceSize(Size panel) const;
  Point panelPoint(Point interface, Size panel) const;
  SimulatorHIDEdge panelEdge(SimulatorHIDEdge edge) const;
  static SimulatorDeviceOrientation next(SimulatorDeviceOrientation after, bool clockwise);
  bool operator==(const Turn&) const = default;

 private:
  Value value_;
};

/// The event with every position (touches, both fingers, members of a
/// composite) moved from interface to panel coordinates.
QZSimulatorControl::SimulatorHIDEvent onPanel(const QZSimulatorControl::SimulatorHIDEvent& event, Turn turn,
                                              Size panel);

/// The screen edge a touch at the point starts on (4-point margin; top and
/// bottom win in the corners).
SimulatorHIDEdge gestureEdge(Point point, Size interface);

namespace OrientationRecord {
/// ~/Library/Caches/plaxon/simulator-orientation.json
std::string path();
/// The modification time (whole seconds) of var/run/launchd_bootstrap.plist
/// under the data directory, or nothing.
std::optional<std::string> boot(const std::string& dataPath);
std::optional<SimulatorDeviceOrientation> read(const std::string& udid, const std::optional<std::string>& boot);
/// Never throws; a failure is logged.
void write(SimulatorDeviceOrientation orientation, const std::string& udid, const std::optional<std::string>& boot);
}  // namespace OrientationRecord

}  // namespace PlaxonSim

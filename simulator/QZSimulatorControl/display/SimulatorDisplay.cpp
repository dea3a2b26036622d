/*
 * Converts between a display's rotated interface and its unrotated panel, compares displays, and
 * builds the errors of display work. Bounds are in panel pixels; dividing by the scale gives
 * points, and a quarter turn swaps width and height. unrotatedPoint and unrotatedEdge both take
 * interface input and must agree on the direction of each turn. The rotation tables are indexed by
 * the enum's value, so their entries must keep its order.
 */
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"

#include <cmath>

#include "QZControlCore/runtime/Text.hpp"

namespace QZSimulatorControl {

using QZControlCore::formatSeconds;

std::string rawValue(SimulatorDisplayRotation rotation) {
  static const char* values[] = {"rot0", "rot90", "rot180", "rot270"};
  return values[static_cast<int>(rotation)];
}

// Searches through rawValue, so both directions share one table; text that matches no entry, such
// as "90", gives nothing.
std::optional<SimulatorDisplayRotation> displayRotation(const std::string& raw) {
  for (auto r : {SimulatorDisplayRotation::upright, SimulatorDisplayRotation::clockwise,
                 SimulatorDisplayRotation::upsideDown, SimulatorDisplayRotation::counterclockwise}) {
    if (rawValue(r) == raw) return r;
  }
  return std::nullopt;
}

bool isQuarterTurn(SimulatorDisplayRotation r) {
  return r == SimulatorDisplayRotation::clockwise || r == SimulatorDisplayRotation::counterclockwise;
}

std::int32_t exifOrientation(SimulatorDisplayRotation r) {
  static const std::int32_t values[] = {1, 6, 3, 8};
  return values[static_cast<int>(r)];
}

SimulatorSize SimulatorDisplayGeometry::unrotatedPointSize() const {
  // The sign of a side is dropped, so negative bounds still give a positive size. 1170 x 2532
  // pixels at scale 3 give 390 x 844 points.
  return {std::fabs(bounds.width) / scale, std::fabs(bounds.height) / scale};
}

SimulatorSize SimulatorDisplayGeometry::pointSize() const {
  auto u = unrotatedPointSize();
  return isQuarterTurn(rotation) ? SimulatorSize{u.height, u.width} : u;
}

SimulatorSize SimulatorDisplayGeometry::surfacePixelSize() const {
  return {std::round(std::fabs(bounds.width)), std::round(std::fabs(bounds.height))};
}

SimulatorHIDPoint SimulatorDisplayGeometry::unrotatedPoint(SimulatorHIDPoint p) const {
  auto size = pointSize();
  auto unrotated = unrotatedPointSize();
  // Tested in interface orientation, before the turn is undone. The far edges count as inside, so
  // x may equal the width.
  bool valid =
      std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0 && p.y >= 0 && p.x <= size.width && p.y <= size.height;
  if (!valid) throw SimulatorDisplayInteractionError::invalidPoint(p, size);
  // On a 390 x 844 panel turned clockwise the interface is 844 x 390, and (100, 50) becomes (50,
  // 744). The same point gives (340, 100) counterclockwise and (290, 794) upside down.
  switch (rotation) {
    case SimulatorDisplayRotation::upright:
      return p;
    case SimulatorDisplayRotation::clockwise:
      return {p.y, unrotated.height - p.x};
    case SimulatorDisplayRotation::upsideDown:
      return {unrotated.width - p.x, unrotated.height - p.y};
    case SimulatorDisplayRotation::counterclockwise:
      return {unrotated.width - p.y, p.x};
  }
  return p;
}

SimulatorHIDEdge SimulatorDisplayGeometry::unrotatedEdge(SimulatorHIDEdge edge) const {
  // This value has no place in the table below, and the search there ends only on a match, so it
  // must return here.
  if (edge == SimulatorHIDEdge::none) return edge;
  static const SimulatorHIDEdge clockwiseOrder[] = {SimulatorHIDEdge::top, SimulatorHIDEdge::right,
                                                    SimulatorHIDEdge::bottom, SimulatorHIDEdge::left};
  // Steps along clockwiseOrder from an interface edge to the panel edge under it. Turned
  // clockwise, top is 0 + 3, which is left; this matches unrotatedPoint, where y = 0 gives panel x
  // = 0.
  static const int offsets[] = {0, 3, 2, 1};
  int position = 0;
  while (clockwiseOrder[position] != edge) ++position;
  return clockwiseOrder[(position + offsets[static_cast<int>(rotation)]) % 4];
}

// Swaps the pixel bounds as they are: unlike the geometry's sizes, they are neither divided by the
// scale nor stripped of their sign.
SimulatorSize SimulatorDisplay::size() const {
  return isQuarterTurn(rotation) ? SimulatorSize{bounds.height, bounds.width}
                                 : SimulatorSize{bounds.width, bounds.height};
}

bool SimulatorDisplay::hasSameConfiguration(const SimulatorDisplay& o) const {
  // The tracker's generation depends on this list: a field added here makes a change in that field
  // start a new generation. Bounds and scale are compared exactly, without tolerance.
  return uniqueID == o.uniqueID && activity == o.activity && isIntegrated == o.isIntegrated && bounds == o.bounds &&
         scale == o.scale && rotation == o.rotation;
}

bool SimulatorInteractionDisplay::hasSameConfiguration(const SimulatorInteractionDisplay& other) const {
  // An identified display never equals a bare geometry, even with the same bounds. The check also
  // keeps std::get on the other value from throwing.
  if (value.index() != other.value.index()) return false;
  if (auto display = std::get_if<SimulatorDisplay>(&value)) {
    return display->hasSameConfiguration(std::get<SimulatorDisplay>(other.value));
  }
  return std::get<SimulatorDisplayGeometry>(value) == std::get<SimulatorDisplayGeometry>(other.value);
}

SimulatorDisplayError SimulatorDisplayError::ambiguousActiveDisplays(const std::vector<std::string>& identities) {
  std::string joined;
  for (std::size_t i = 0; i < identities.size(); ++i) joined += (i ? ", " : "") + identities[i];
  SimulatorDisplayError error(Kind::ambiguousActiveDisplays,
                              "Simulator currently reports multiple active integrated displays: " + joined);
  error.identities_ = identities;
  return error;
}
SimulatorDisplayError SimulatorDisplayError::screensNotReported(double within) {
  SimulatorDisplayError error(Kind::screensNotReported,
                              "Simulator did not report its displays within " + formatSeconds(within) + " seconds");
  error.within_ = within;
  return error;
}
SimulatorDisplayError SimulatorDisplayError::changed() {
  return {Kind::changed, "Simulator display changed during the operation"};
}
SimulatorDisplayError SimulatorDisplayError::transitioning() {
  return {Kind::transitioning,
          "Simulator display is still changing: layout has moved to a display that is not lit yet"};
}
SimulatorDisplayError SimulatorDisplayError::noActiveIntegratedDisplay() {
  return {Kind::noActiveIntegratedDisplay, "Simulator currently reports no active integrated display"};
}

namespace {

std::string number(double value) {
  // NaN and infinities get fixed words, so formatSeconds receives just finite numbers from here.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return formatSeconds(value);
}

// Comes back empty for a finite point, which is how invalidPoint tells a point outside the bounds
// from one that is no position at all. (NaN, 5) gives "x is NaN".
std::vector<std::string> nonFiniteAxes(SimulatorHIDPoint p) {
  std::vector<std::string> phrases;
  auto add = [&phrases](const char* axis, double v) {
    if (std::isinf(v)) phrases.push_back(std::string(axis) + " is infinite");
    if (std::isnan(v)) phrases.push_back(std::string(axis) + " is NaN");
  };
  add("x", p.x);
  add("y", p.y);
  return phrases;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

std::string pointText(SimulatorHIDPoint p) { return "Touch point (" + number(p.x) + ", " + number(p.y) + ") "; }

}  // namespace

using InteractionError = SimulatorDisplayInteractionError;

InteractionError InteractionError::unsupportedCapability(const std::string& capability) {
  return {Kind::unsupportedCapability, "Simulator does not support " + capability, capability};
}
InteractionError InteractionError::inactiveDisplay(const std::string& id) {
  return {Kind::inactiveDisplay, "Display " + id + " is not the active integrated display"};
}
InteractionError InteractionError::missingMapping(const std::string& id) {
  return {Kind::missingMapping, "Display " + id + " has no unique accessibility and touchscreen mapping"};
}
InteractionError InteractionError::invalidPoint(SimulatorHIDPoint p, SimulatorSize bounds) {
  auto axes = nonFiniteAxes(p);
  std::string invalidity = axes.empty() ? "is outside" : "is not a real position (" + joined(axes) + ") within";
  return {Kind::invalidPoint, pointText(p) + invalidity + " the display's point bounds (" + number(bounds.width) +
                                  " x " + number(bounds.height) + ")"};
}
InteractionError InteractionError::nonFinitePoint(SimulatorHIDPoint p) {
  // Needs at least one NaN or infinite axis, since the parentheses list just those.
  return {Kind::nonFinitePoint, pointText(p) + "is not a real position (" + joined(nonFiniteAxes(p)) + ")"};
}

SimulatorFailureKind InteractionError::failureKind() const {
  // Of the factories above, only unsupportedCapability fills capability_, so the other kinds have
  // nothing to name and count as plain failures.
  return kind_ == Kind::unsupportedCapability ? SimulatorFailureKind::unsupported(capability_)
                                              : SimulatorFailureKind::failed();
}

}  // namespace QZSimulatorControl

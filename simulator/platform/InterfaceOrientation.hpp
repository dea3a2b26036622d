// The interface orientation of a simulated device's main display. The device
// orientation (the rotation recorded for display "0" in displays.json) turns
// the interface only as far as the frontmost app allows, as on a phone: a
// quarter turn when the app's window is wider than the panel (an app laid
// out for landscape) or when no app is in front (the home screen), upside
// down only on a panel whose smaller side is 600 points or more. The main
// display reports this rotation, renders in it, and the device's HID sink
// maps touches back through it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/ax/AXScene.hpp"

namespace simplat {

/// The frontmost app's scene, when an app is in front and its scene reads.
std::optional<ax::Scene> frontmostScene(const std::string& dataPath);

/// The interface's clockwise quarter turns (0..3) for the device's, over a
/// panel of the given size in points.
int interfaceQuarterTurns(int deviceTurns, const std::optional<ax::Scene>& frontmost, double panelWidth,
                          double panelHeight);

/// A point of the unrotated panel (points) in the interface turned by
/// `turns` over a panel of the given size.
std::pair<double, double> interfacePoint(double x, double y, int turns, double panelWidth, double panelHeight);

}  // namespace simplat

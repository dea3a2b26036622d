/*
 * Works out how far the interface turns with the device and maps panel points into the turned
 * interface. frontmostScene() yields the scene that interfaceQuarterTurns() weighs, or nothing if
 * reading it throws.
 */
#include "platform/InterfaceOrientation.hpp"

#include <algorithm>

namespace simplat {

std::optional<ax::Scene> frontmostScene(const std::string& dataPath) {
  try {
    ax::SceneDirectory scenes(dataPath);
    auto pid = scenes.frontmost();
    if (!pid) return std::nullopt;
    return scenes.read(*pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int interfaceQuarterTurns(int deviceTurns, const std::optional<ax::Scene>& frontmost, double panelWidth,
                          double panelHeight) {
  // C++ remainders keep the sign, so -1 becomes 3 here.
  deviceTurns = ((deviceTurns % 4) + 4) % 4;
  if (deviceTurns == 0) return 0;
  if (deviceTurns == 2) return std::min(panelWidth, panelHeight) >= 600 ? 2 : 0;
  if (!frontmost) return deviceTurns;
  const auto& window = frontmost->root.frame;
  return window && window->width > panelWidth + 1 ? deviceTurns : 0;
}

// On a 400 by 800 panel, one turn takes (10, 20) to (780, 10).
std::pair<double, double> interfacePoint(double x, double y, int turns, double panelWidth, double panelHeight) {
  switch (((turns % 4) + 4) % 4) {
    case 1:
      return {panelHeight - y, x};
    case 2:
      return {panelWidth - x, panelHeight - y};
    case 3:
      return {y, panelWidth - x};
    default:
      return {x, y};
  }
}

}  // namespace simplat

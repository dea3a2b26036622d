// The displays of a simulated device, made from its display profile
// (single, dual, TV-out, legacy): each with a unique id, a display class
// (0 for the main display), its panel size in pixels and a memfd surface.
// Surfaces always hold the unrotated panel; the scene is drawn in interface
// orientation and turned onto the panel. Rotating a display replaces its
// surface with a new one of the same size (a new surface id). The power
// (lock or side) button puts the main display to sleep and wakes it
// ("asleep" in data/simplat/displays.json, cleared at boot).
#pragma once

#include "platform/DeviceRecord.hpp"
#include "platform/IOSurface.hpp"
#include "platform/SceneRenderer.hpp"
#include "platform/World.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace simplat {

struct SimulatedDisplay {
  std::string name;
  std::string uniqueId;
  std::uint16_t displayClass = 0;
  bool primary = true, integrated = true;
  double scale = 1;
  std::uint32_t width = 0, height = 0;  ///< pixels of the unrotated panel
  int quarterTurns = 0;                 ///< 0..3 clockwise: "rot0" … "rot270"
  bool active = false;                  ///< the layout's active display
  IOSurfaceRef surface;
  std::uint64_t generation = 0;  ///< moves on with every configuration change
};

class DeviceDisplays {
 public:
  /// Displays for a device of `type` whose profile is looked up in `info`.
  /// A legacy (empty) profile still has the main display, without display
  /// descriptors' states (`legacy()` is true). Entries of size 0 take the
  /// device type's main screen size.
  DeviceDisplays(const std::string& udid, const DeviceTypeInfo& type, const PlatformInfo& info);

  std::vector<SimulatedDisplay>& displays() { return displays_; }
  const std::vector<SimulatedDisplay>& displays() const { return displays_; }
  bool legacy() const { return legacy_; }

  /// The display with the unique id, or null.
  SimulatedDisplay* find(const std::string& uniqueId);
  /// Turns display `index` to `quarterTurns` (0..3); false when no change.
  bool rotate(std::size_t index, int quarterTurns);
  /// Gives display `index` a new surface of the same size.
  void renew(std::size_t index);
  /// Makes display `index` the only active integrated display (external
  /// displays stay lit); false when no change.
  bool activate(std::size_t index);
  /// Renders the scene (in interface pixels) into every display's surface.
  void renderAll(const Scene& scene);
  /// Renders the scene (in interface pixels) into display `index`'s
  /// surface; `drawn` as renderScene's.
  void render(std::size_t index, const Scene& scene, const std::function<void(std::size_t)>& drawn = nullptr);

  /// "rot0", "rot90", "rot180", "rot270".
  static std::string rotationName(int quarterTurns);
  /// 0..3, or -1 for a text that names no rotation.
  static int quarterTurnsOf(const std::string& rotationName);

 private:
  std::vector<SimulatedDisplay> displays_;
  bool legacy_ = false;
};

/// Edits data/simplat/displays.json under its lock, writing it only when
/// the edit changed it. A file that exists but does not read as a JSON
/// object throws std::runtime_error and is left as it was.
void editDisplaysState(const DeviceDirectory& directory, const std::function<void(nlohmann::json&)>& edit);
/// Whether a power-button press has put the main display to sleep.
bool mainDisplayAsleep(const std::string& displaysState);
/// A power-button press: the main display sleeps, or wakes when asleep.
void pressPowerButton(const DeviceDirectory& directory);
/// Wakes the main display (a boot starts awake).
void wakeMainDisplay(const DeviceDirectory& directory);

}  // namespace simplat

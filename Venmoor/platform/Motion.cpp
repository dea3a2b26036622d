/*
 * Works out the orientation in layers: the default, then the device's named orientation, then the
 * motion store. Each call of deviceState builds a new snapshot, and propertyA returns the number
 * from the snapshot it is given unless it is told to raise.
 */
#include "Venmoor/platform/Motion.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Venmoor/platform/ServiceStore.hpp"
#include "platform/DeviceOrientation.hpp"

namespace VenmoorPlatform::CoreMotion {

DeviceState deviceState() {
  DeviceState state;
  auto home = dataPath();
  if (!home.empty()) {
    simplat::DeviceDirectory device(std::filesystem::path(home).parent_path().string());
    // Portrait, or a name not matched below, leaves the default 1.
    auto named = simplat::readDeviceOrientation(device).value_or("portrait");
    if (named == "portraitUpsideDown") state.orientation = 2;
    if (named == "landscapeLeft") state.orientation = 3;
    if (named == "landscapeRight") state.orientation = 4;
  }
  auto store = readStore("motion.json").value_or(nlohmann::json::object());
  if (auto v = store.find("available"); v != store.end() && v->is_boolean()) state.available = v->get<bool>();
  if (auto v = store.find("propertyType"); v != store.end() && v->is_string())
    state.propertyType = v->get<std::string>();
  // Comes last so that a stored number replaces the one derived above: landscapeLeft gives 3, but
  // a stored 5 wins.
  if (auto v = store.find("orientation"); v != store.end() && v->is_number_integer())
    state.orientation = v->get<std::int64_t>();
  return state;
}

std::int64_t propertyA(const DeviceState& state) {
  raiseWhenAsked("motion.json", "propertyA");
  return state.orientation;
}

}  // namespace VenmoorPlatform::CoreMotion

/*
 * Builds a simulated device's displays from its profile, draws scenes onto them, and keeps the
 * main display's sleep flag in a JSON file. The constructor fills the list once; the methods after
 * it address displays by index and work on their turn, surface, active flag and generation.
 * Rendering maps the scene through the stored quarter turns, so a rotation needs another render
 * before the replacement surface shows the scene. The free functions at the end work on the file
 * alone and touch no display object.
 */
#include "platform/DeviceDisplays.hpp"

#include <filesystem>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"
#include "platform/JSONStore.hpp"

namespace simplat {

namespace {
SimulatedDisplay makeDisplay(const std::string& udid, std::size_t index, const DisplayProfileEntry& entry,
                             const DeviceTypeInfo& type) {
  SimulatedDisplay d;
  d.name = entry.name;
  // The index is part of the id, so reordering the entries of a profile changes which display an
  // id finds.
  d.uniqueId = udid + "-display-" + std::to_string(index);
  d.primary = entry.primary;
  d.integrated = entry.integrated;
  // A primary integrated panel gets class 0 wherever it stands in the profile; other displays take
  // their index, so an external display at index 1 has class 1.
  d.displayClass = entry.primary && entry.integrated ? 0 : static_cast<std::uint16_t>(index);
  // Width and height are taken as a pair: if either is not positive, both come from the device
  // type, which avoids mixing two panel shapes.
  bool own = entry.widthPixels > 0 && entry.heightPixels > 0;
  d.width = static_cast<std::uint32_t>(own ? entry.widthPixels : type.widthPixels);
  d.height = static_cast<std::uint32_t>(own ? entry.heightPixels : type.heightPixels);
  d.scale = entry.scale > 0 ? entry.scale : type.scale;
  d.surface = IOSurface::create(d.width, d.height);
  // At the start the first display and external ones are lit; a second integrated panel stays dark
  // until activate() chooses it.
  d.active = index == 0 || !entry.integrated;
  return d;
}
}  // namespace

DeviceDisplays::DeviceDisplays(const std::string& udid, const DeviceTypeInfo& type, const PlatformInfo& info) {
  std::vector<DisplayProfileEntry> entries;
  if (auto it = info.displayProfiles.find(type.displayProfile); it != info.displayProfiles.end()) entries = it->second;
  if (entries.empty()) {
    legacy_ = true;
    // The zeros make makeDisplay fall back to the device type's size and scale.
    entries.push_back({"Main", 0, 0, 0, true, true});
  }
  for (std::size_t i = 0; i < entries.size(); ++i) displays_.push_back(makeDisplay(udid, i, entries[i], type));
}

SimulatedDisplay* DeviceDisplays::find(const std::string& uniqueId) {
  for (auto& d : displays_)
    if (d.uniqueId == uniqueId) return &d;
  return nullptr;
}

bool DeviceDisplays::rotate(std::size_t index, int quarterTurns) {
  if (index >= displays_.size()) return false;
  // Brings any turn count into 0..3, negative ones too: -1 gives (-1 + 4) % 4 = 3, and 5 gives 1.
  quarterTurns = ((quarterTurns % 4) + 4) % 4;
  auto& d = displays_[index];
  if (d.quarterTurns == quarterTurns) return false;
  // If no new surface can be made, the old one stays in use, while the turn and generation still
  // move on.
  if (auto replacement = IOSurface::create(d.width, d.height)) d.surface = std::move(replacement);
  d.quarterTurns = quarterTurns;
  ++d.generation;
  return true;
}

void DeviceDisplays::renew(std::size_t index) {
  if (index >= displays_.size()) return;
  auto& d = displays_[index];
  // Unlike rotate(), this leaves the generation alone, since the configuration has not changed.
  if (auto replacement = IOSurface::create(d.width, d.height)) d.surface = std::move(replacement);
}

bool DeviceDisplays::activate(std::size_t index) {
  if (index >= displays_.size() || !displays_[index].integrated) return false;
  bool changed = false;
  for (std::size_t i = 0; i < displays_.size(); ++i) {
    auto& d = displays_[i];
    // Displays already in the wanted state are skipped, so the generation moves on only for panels
    // that switch.
    if (!d.integrated || d.active == (i == index)) continue;
    d.active = i == index;
    ++d.generation;
    changed = true;
  }
  return changed;
}

namespace {
/// A rectangle of the interface turned onto the panel (W x H pixels).
SceneRect onPanel(const SceneRect& r, int quarterTurns, std::int32_t W, std::int32_t H) {
  switch (quarterTurns) {
    case 1:
      // For a 100 x 200 panel, a rectangle at (10, 20) of 30 x 40 lands at (20, 200 - 10 - 30 =
      // 160) and measures 40 x 30.
      return {r.y, H - r.x - r.width, r.height, r.width, r.argb};
    case 2:
      return {W - r.x - r.width, H - r.y - r.height, r.width, r.height, r.argb};
    case 3:
      return {W - r.y - r.height, r.x, r.height, r.width, r.argb};
    default:
      return r;
  }
}
}  // namespace

void DeviceDisplays::renderAll(const Scene& scene) {
  for (std::size_t i = 0; i < displays_.size(); ++i) render(i, scene);
}

void DeviceDisplays::render(std::size_t index, const Scene& scene, const std::function<void(std::size_t)>& drawn) {
  if (index >= displays_.size() || !displays_[index].surface) return;
  auto& d = displays_[index];
  Scene turned{scene.background, {}};
  turned.rects.reserve(scene.rects.size());
  for (const auto& r : scene.rects)
    turned.rects.push_back(
        onPanel(r, d.quarterTurns, static_cast<std::int32_t>(d.width), static_cast<std::int32_t>(d.height)));
  renderScene(*d.surface, turned, drawn);
}

std::string DeviceDisplays::rotationName(int quarterTurns) {
  return "rot" + std::to_string((((quarterTurns % 4) + 4) % 4) * 90);
}

int DeviceDisplays::quarterTurnsOf(const std::string& rotationName) {
  // Comparing with rotationName's own output keeps the two directions in step.
  for (int turns = 0; turns < 4; ++turns)
    if (DeviceDisplays::rotationName(turns) == rotationName) return turns;
  return -1;
}

void editDisplaysState(const DeviceDirectory& directory, const std::function<void(nlohmann::json&)>& edit) {
  std::filesystem::create_directories(directory.simplatDirectory());
  auto file = directory.simplatDirectory() + "/displays.json";
  // The lock is on a sibling file because the write replaces displays.json itself, which would
  // leave a lock on the old file.
  FileLock lock(file + ".lock");
  auto state = JSONStore::read(file, "the display state");
  auto before = state;
  edit(state);
  if (state != before) writeAtomically(file, state.dump() + "\n");
}

bool mainDisplayAsleep(const std::string& displaysState) {
  // Empty text counts as an empty object, and text that does not parse yields a non-object, so
  // both read as awake.
  auto state = nlohmann::json::parse(displaysState.empty() ? "{}" : displaysState, nullptr, false);
  return state.is_object() && state.value("asleep", false) == true;
}

void pressPowerButton(const DeviceDirectory& directory) {
  editDisplaysState(directory, [](nlohmann::json& state) {
    // Anything other than a stored true counts as awake, so the first press on a fresh state puts
    // the display to sleep.
    bool asleep = state.contains("asleep") && state["asleep"] == true;
    state["asleep"] = !asleep;
  });
}

void wakeMainDisplay(const DeviceDirectory& directory) {
  editDisplaysState(directory, [](nlohmann::json& state) { state.erase("asleep"); });
}

}  // namespace simplat

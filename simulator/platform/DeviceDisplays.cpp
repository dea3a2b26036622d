#include "platform/DeviceDisplays.hpp"

#include <utility>

namespace simplat {

namespace {
SimulatedDisplay makeDisplay(const std::string& udid, std::size_t index, const DisplayProfileEntry& entry,
                             const DeviceTypeInfo& type) {
  SimulatedDisplay d;
  d.name = entry.name;
  d.uniqueId = udid + "-display-" + std::to_string(index);
  d.primary = entry.primary;
  d.integrated = entry.integrated;
  d.displayClass = entry.primary && entry.integrated ? 0 : static_cast<std::uint16_t>(index);
  bool own = entry.widthPixels > 0 && entry.heightPixels > 0;
  d.width = static_cast<std::uint32_t>(own ? entry.widthPixels : type.widthPixels);
  d.height = static_cast<std::uint32_t>(own ? entry.heightPixels : type.heightPixels);
  d.scale = entry.scale > 0 ? entry.scale : type.scale;
  d.surface = IOSurface::create(d.width, d.height);
  return d;
}
}  // namespace

DeviceDisplays::DeviceDisplays(const std::string& udid, const DeviceTypeInfo& type, const PlatformInfo& info) {
  std::vector<DisplayProfileEntry> entries;
  if (auto it = info.displayProfiles.find(type.displayProfile); it != info.displayProfiles.end())
    entries = it->second;
  if (entries.empty()) {
    legacy_ = true;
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
  quarterTurns = ((quarterTurns % 4) + 4) % 4;
  auto& d = displays_[index];
  if (d.quarterTurns == quarterTurns) return false;
  if ((d.quarterTurns + quarterTurns) % 2 == 1) {
    std::swap(d.width, d.height);
    if (auto replacement = IOSurface::create(d.width, d.height)) d.surface = std::move(replacement);
  }
  d.quarterTurns = quarterTurns;
  ++d.generation;
  return true;
}

void DeviceDisplays::renderAll(const Scene& scene) {
  for (auto& d : displays_)
    if (d.surface) renderScene(*d.surface, scene);
}

}  // namespace simplat

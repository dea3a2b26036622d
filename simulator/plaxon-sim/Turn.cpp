// Interface geometry and the orientation file. The file is read and written
// whole under one process-wide lock; a damaged file reads as empty and is
// replaced by the next write (temporary sibling, then rename).
#include "plaxon-sim/Turn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "QZControlCore/io/Files.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

Turn::Turn(SimulatorDeviceOrientation orientation) : value_(upright) {
  switch (orientation) {
    case SimulatorDeviceOrientation::portraitUpsideDown:
      value_ = upsideDown;
      break;
    case SimulatorDeviceOrientation::landscapeLeft:
      value_ = counterclockwise;
      break;
    case SimulatorDeviceOrientation::landscapeRight:
      value_ = clockwise;
      break;
    default:
      value_ = upright;
      break;
  }
}

namespace {
constexpr std::array<const char*, 4> turnRawValues{"rot0", "rot90", "rot180", "rot270"};
}

std::optional<Turn> Turn::fromRawValue(const std::string& raw) {
  for (std::size_t i = 0; i < turnRawValues.size(); ++i) {
    if (raw == turnRawValues[i]) return Turn(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string Turn::rawValue() const { return turnRawValues[value_]; }

Size Turn::interfaceSize(Size panel) const { return isQuarter() ? Size{panel.height, panel.width} : panel; }

Point Turn::panelPoint(Point p, Size panel) const {
  switch (value_) {
    case clockwise:
      return {p.y, panel.height - p.x};
    case upsideDown:
      return {panel.width - p.x, panel.height - p.y};
    case counterclockwise:
      return {panel.width - p.y, p.x};
    default:
      return p;
  }
}

SimulatorHIDEdge Turn::panelEdge(SimulatorHIDEdge edge) const {
  if (edge == SimulatorHIDEdge::none) return edge;
  constexpr std::array order{SimulatorHIDEdge::top, SimulatorHIDEdge::right, SimulatorHIDEdge::bottom,
                             SimulatorHIDEdge::left};
  constexpr std::array<std::size_t, 4> shifts{0, 3, 2, 1};
  std::size_t place = 0;
  while (order[place] != edge) ++place;
  return order[(place + shifts[value_]) % 4];
}

SimulatorDeviceOrientation Turn::next(SimulatorDeviceOrientation after, bool clockwise) {
  using O = SimulatorDeviceOrientation;
  constexpr std::array ring{O::portrait, O::landscapeRight, O::portraitUpsideDown, O::landscapeLeft};
  std::size_t place = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (ring[i] == after) place = i;
  }
  return ring[(place + (clockwise ? 1 : 3)) % 4];
}

QZSimulatorControl::SimulatorHIDEvent onPanel(const QZSimulatorControl::SimulatorHIDEvent& event, Turn turn,
                                              Size panel) {
  using QZSimulatorControl::SimulatorHIDEvent;
  using QZSimulatorControl::SimulatorHIDPoint;
  auto finger = [&](SimulatorHIDPoint at) {
    auto moved = turn.panelPoint({at.x, at.y}, panel);
    return SimulatorHIDPoint{moved.x, moved.y};
  };
  return std::visit(
      [&](const auto& value) -> SimulatorHIDEvent {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, SimulatorHIDEvent::Touch>) {
          auto moved = turn.panelPoint({value.x, value.y}, panel);
          return SimulatorHIDEvent(
              SimulatorHIDEvent::Touch{value.direction, moved.x, moved.y, turn.panelEdge(value.edge)});
        } else if constexpr (std::is_same_v<T, SimulatorHIDEvent::TwoFingerTouch>) {
          return SimulatorHIDEvent(
              SimulatorHIDEvent::TwoFingerTouch{value.direction, finger(value.finger1), finger(value.finger2)});
        } else if constexpr (std::is_same_v<T, SimulatorHIDEvent::Composite>) {
          SimulatorHIDEvent::Composite mapped;
          mapped.events.reserve(value.events.size());
          for (const auto& member : value.events) mapped.events.push_back(onPanel(member, turn, panel));
          return SimulatorHIDEvent(std::move(mapped));
        } else {
          return SimulatorHIDEvent(value);
        }
      },
      event.value());
}

SimulatorHIDEdge gestureEdge(Point p, Size s) {
  constexpr double margin = 4;
  if (!(p.x >= 0 && p.x <= s.width && p.y >= 0 && p.y <= s.height)) return SimulatorHIDEdge::none;
  if (p.y <= margin) return SimulatorHIDEdge::top;
  if (p.y >= s.height - margin) return SimulatorHIDEdge::bottom;
  if (p.x <= margin) return SimulatorHIDEdge::left;
  if (p.x >= s.width - margin) return SimulatorHIDEdge::right;
  return SimulatorHIDEdge::none;
}

namespace OrientationRecord {
namespace {

std::mutex& lock() {
  static std::mutex recordLock;
  return recordLock;
}

using Record = std::map<std::string, std::pair<std::string, std::string>>;  // udid → (boot, orientation)

Record load() {
  auto text = QZControlCore::readWholeFile(path());
  if (!text) return {};
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  Record record;
  for (const auto& [udid, entry] : json.items()) {
    if (!entry.is_object()) return {};
    for (const auto& [key, value] : entry.items()) {
      if (!value.is_string()) return {};
    }
    if (entry.size() != 2 || !entry.contains("boot") || !entry.contains("orientation")) continue;
    record[udid] = {entry["boot"].get<std::string>(), entry["orientation"].get<std::string>()};
  }
  return record;
}

void store(const Record& record) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [udid, entry] : record) json[udid] = {{"boot", entry.first}, {"orientation", entry.second}};
  auto target = std::filesystem::path(path());
  std::filesystem::create_directories(target.parent_path());
  QZControlCore::writeAtomically(target.string(), json.dump(), {.mode = 0666});
}

}  // namespace

std::string path() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Caches/plaxon/simulator-orientation.json";
}

std::optional<std::string> boot(const std::string& dataPath) {
  struct stat info {};
  if (::stat((dataPath + "/var/run/launchd_bootstrap.plist").c_str(), &info) != 0) return std::nullopt;
  return std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
}

std::optional<SimulatorDeviceOrientation> read(const std::string& udid, const std::optional<std::string>& boot) {
  if (!boot) return std::nullopt;
  std::lock_guard guard(lock());
  auto record = load();
  auto found = record.find(udid);
  if (found == record.end() || found->second.first != *boot) return std::nullopt;
  return QZSimulatorControl::simulatorDeviceOrientation(found->second.second);
}

void write(SimulatorDeviceOrientation orientation, const std::string& udid, const std::optional<std::string>& boot) {
  if (!boot) return;
  std::lock_guard guard(lock());
  auto record = load();
  record[udid] = {*boot, QZSimulatorControl::rawValue(orientation)};
  try {
    store(record);
  } catch (const std::exception& e) {
    Wire::log("could not record " + udid + "'s orientation: " + e.what());
  }
}

}  // namespace OrientationRecord
}  // namespace PlaxonSim

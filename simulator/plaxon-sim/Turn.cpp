// Interface geometry and the orientation file. The file is read and written
// whole under one process-wide lock (temporary sibling, then rename). What
// can be read stays: an odd entry reads as none and is kept as it is; a file
// that cannot be read reads as empty and is never replaced; damaged content
// (no JSON object) reads as empty and the next write replaces it.
#include "plaxon-sim/Turn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "QZControlCore/io/Files.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

// Portrait, and any orientation outside the three cases, counts as upright.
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
// Indexed by the numeric Value in both directions, so the order here must follow the enum, as must
// the shifts in panelEdge.
constexpr std::array<const char*, 4> turnRawValues{"rot0", "rot90", "rot180", "rot270"};
}

// Only an exact match counts: "rot90" gives the Value 1, while "90" gives nothing.
std::optional<Turn> Turn::fromRawValue(const std::string& raw) {
  for (std::size_t i = 0; i < turnRawValues.size(); ++i) {
    if (raw == turnRawValues[i]) return Turn(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string Turn::rawValue() const { return turnRawValues[value_]; }

Size Turn::interfaceSize(Size panel) const { return isQuarter() ? Size{panel.height, panel.width} : panel; }

// Takes a point in interface coordinates to the unturned panel. On a 400 by 800 panel turned
// clockwise the interface is 800 by 400, and (100, 50) lands at (50, 800 - 100) = (50, 700);
// counterclockwise it lands at (400 - 50, 100) = (350, 100). Nothing is clamped, so a point
// outside the interface stays outside the panel.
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
  // Steps around order for each Value; they must agree with panelPoint. Shift 3 takes top (0) to
  // left (3), just as the clockwise case there turns y = 0 into x = 0.
  constexpr std::array<std::size_t, 4> shifts{0, 3, 2, 1};
  // The search ends only on a match, so none, which order lacks, has to be returned before this
  // point.
  std::size_t place = 0;
  while (order[place] != edge) ++place;
  return order[(place + shifts[value_]) % 4];
}

// One step around the ring; adding 3 modulo 4 is a step back. From portrait, clockwise gives
// landscapeRight and the other way gives landscapeLeft.
SimulatorDeviceOrientation Turn::next(SimulatorDeviceOrientation after, bool clockwise) {
  using O = SimulatorDeviceOrientation;
  constexpr std::array ring{O::portrait, O::landscapeRight, O::portraitUpsideDown, O::landscapeLeft};
  // An orientation that is not in the ring keeps place 0 and so turns as if from portrait.
  std::size_t place = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (ring[i] == after) place = i;
  }
  return ring[(place + (clockwise ? 1 : 3)) % 4];
}

// Rewrites an event given in interface coordinates for the panel. The panel argument is the
// unturned size, not the result of interfaceSize.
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
          // Members are mapped by the same function, so nested composites work and the order of
          // events is kept.
          for (const auto& member : value.events) mapped.events.push_back(onPanel(member, turn, panel));
          return SimulatorHIDEvent(std::move(mapped));
        } else {
          // Kinds other than these three are passed on with their values unchanged.
          return SimulatorHIDEvent(value);
        }
      },
      event.value());
}

// Names the edge a point lies within 4 units of, both bounds included. Top and bottom are tested
// first, so they win the corners: (2, 2) in a 100 by 200 area is top, not left.
SimulatorHIDEdge gestureEdge(Point p, Size s) {
  constexpr double margin = 4;
  // Written as a negated range test so that a NaN coordinate also gives none.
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

/// The file's object (empty when there is no file), or why it cannot be read.
std::variant<nlohmann::json, std::string> load() {
  auto file = path();
  std::error_code error;
  auto text = QZControlCore::readWholeFile(file, std::numeric_limits<std::size_t>::max(), &error);
  if (!text) {
    if (error == std::errc::no_such_file_or_directory) return nlohmann::json::object();
    return file + " cannot be read (" + (error ? error.message() : std::string("unknown error")) + ")";
  }
  // A blank file counts as one without entries, like a missing one.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  // With exceptions off, bad JSON comes back as a discarded value, which the next test catches.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return nlohmann::json::object();
  return json;
}

/// The entry's (boot, orientation) when it is an object of exactly those two texts.
std::optional<std::pair<std::string, std::string>> entryOf(const nlohmann::json& entry) {
  if (!entry.is_object() || entry.size() != 2) return std::nullopt;
  auto boot = entry.find("boot");
  auto orientation = entry.find("orientation");
  if (boot == entry.end() || orientation == entry.end() || !boot->is_string() || !orientation->is_string())
    return std::nullopt;
  return std::pair{boot->get<std::string>(), orientation->get<std::string>()};
}

void store(const nlohmann::json& json) {
  auto target = std::filesystem::path(path());
  std::filesystem::create_directories(target.parent_path());
  QZControlCore::writeAtomically(target.string(), json.dump(), {.mode = 0666});
}

}  // namespace

// With HOME unset the path starts at "/Library".
std::string path() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Caches/plaxon/simulator-orientation.json";
}

// Identifies a boot by the modification time of a file under the device's data path, in whole
// seconds: 1000.75 becomes "1000". When the file cannot be examined there is no boot, and read and
// write then do nothing.
std::optional<std::string> boot(const std::string& dataPath) {
  struct stat info {};
  if (::stat((dataPath + "/var/run/launchd_bootstrap.plist").c_str(), &info) != 0) return std::nullopt;
  return std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
}

std::optional<SimulatorDeviceOrientation> read(const std::string& udid, const std::optional<std::string>& boot) {
  if (!boot) return std::nullopt;
  std::lock_guard guard(lock());
  auto loaded = load();
  const auto* json = std::get_if<nlohmann::json>(&loaded);
  if (!json) return std::nullopt;
  auto found = json->find(udid);
  if (found == json->end()) return std::nullopt;
  auto entry = entryOf(*found);
  // An entry stored under boot "1000" is ignored once the boot reads "1060", so an orientation
  // does not outlive the boot it was recorded in.
  if (!entry || entry->first != *boot) return std::nullopt;
  return QZSimulatorControl::simulatorDeviceOrientation(entry->second);
}

void write(SimulatorDeviceOrientation orientation, const std::string& udid, const std::optional<std::string>& boot) {
  if (!boot) return;
  // Held from the load to the store: otherwise two writes for different devices could each save a
  // copy that lacks the other's entry.
  std::lock_guard guard(lock());
  auto loaded = load();
  if (const auto* reason = std::get_if<std::string>(&loaded)) {
    Wire::log("could not record " + udid + "'s orientation: " + *reason + "; it is left as it is");
    return;
  }
  auto& json = std::get<nlohmann::json>(loaded);
  // Replaces this device's entry alone. It must have exactly these two text members, since entryOf
  // turns down an object with a third and read would then find nothing.
  json[udid] = {{"boot", *boot}, {"orientation", QZSimulatorControl::rawValue(orientation)}};
  // Creating the directory or dumping text that is not valid UTF-8 can throw; the caller then
  // loses the record but carries on.
  try {
    store(json);
  } catch (const std::exception& e) {
    Wire::log("could not record " + udid + "'s orientation: " + e.what());
  }
}

}  // namespace OrientationRecord
}  // namespace PlaxonSim

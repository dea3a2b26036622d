/*
 * Translates between orientation names and the rotation stored for display "0" in displays.json.
 * Reading goes from file to name to quarter turns; writing looks the name up first and then goes
 * through editDisplaysState, which does the locking and replacing. One table serves both
 * directions.
 */
#include "platform/DeviceOrientation.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/DeviceDisplays.hpp"
#include "platform/Files.hpp"

namespace simplat {
namespace {

// The position in the table is the number of quarter turns, which readDeviceQuarterTurns relies
// on: "landscapeLeft" at index 3 means three turns. Reordering the rows would break it.
constexpr std::array<std::pair<const char*, const char*>, 4> rotations{
    {{"portrait", "rot0"}, {"landscapeRight", "rot90"}, {"portraitUpsideDown", "rot180"}, {"landscapeLeft", "rot270"}}};

std::string stateFile(const DeviceDirectory& directory) { return directory.simplatDirectory() + "/displays.json"; }

}  // namespace

std::optional<std::string> readDeviceOrientation(const DeviceDirectory& directory) {
  // A missing file reads as an empty object and so ends as no recorded orientation, like malformed
  // JSON.
  auto state = nlohmann::json::parse(readFile(stateFile(directory)).value_or("{}"), nullptr, false);
  if (!state.is_object()) return std::nullopt;
  auto turns = state.find("rotations");
  if (turns == state.end() || !turns->is_object()) return std::nullopt;
  auto main = turns->find("0");
  if (main == turns->end() || !main->is_string()) return std::nullopt;
  for (const auto& [orientation, rotation] : rotations) {
    if (*main == rotation) return orientation;
  }
  return std::nullopt;
}

int readDeviceQuarterTurns(const DeviceDirectory& directory) {
  auto orientation = readDeviceOrientation(directory);
  for (int turns = 0; turns < 4; ++turns) {
    if (orientation && *orientation == rotations[static_cast<std::size_t>(turns)].first) return turns;
  }
  return 0;
}

void writeDeviceOrientation(const DeviceDirectory& directory, const std::string& orientation) {
  const char* rotation = nullptr;
  for (const auto& [name, turn] : rotations) {
    if (orientation == name) rotation = turn;
  }
  // Thrown before the edit starts, so an unknown name leaves the file untouched.
  if (!rotation) throw std::invalid_argument("no rotation for orientation " + orientation);
  // Indexing creates "rotations" when it is absent and keeps the other displays' entries.
  editDisplaysState(directory, [&](nlohmann::json& state) { state["rotations"]["0"] = rotation; });
}

}  // namespace simplat

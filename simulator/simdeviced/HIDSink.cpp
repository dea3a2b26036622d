#include "simdeviced/HIDSink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/DeviceDisplays.hpp"
#include "platform/DeviceOrientation.hpp"
#include "platform/Files.hpp"
#include "platform/InterfaceOrientation.hpp"
#include "platform/World.hpp"
#include "platform/ax/AXScene.hpp"

namespace simdeviced {

HIDSink::HIDSink(simplat::DeviceDirectory directory, const simplat::World& world) : directory_(std::move(directory)) {
  auto record = directory_.record();
  try {
    for (const auto& type : world.platform().deviceTypes) {
      if (record && type.identifier == record->deviceType) {
        width_ = type.widthPixels;
        height_ = type.heightPixels;
        scale_ = type.scale > 0 ? type.scale : 1;
      }
    }
  } catch (const std::exception&) {
    // Without a catalogue the pixel positions stay at zero.
  }
}

std::optional<std::string> HIDSink::accept(nlohmann::ordered_json line) const {
  // Acted on first, then logged: a reader that finds the line in the log
  // finds its effect too.
  followTouch(line);
  auto refused = followPowerButton(line);
  auto text = line.dump() + "\n";
  std::filesystem::create_directories(directory_.simplatDirectory());
  int fd =
      ::open((directory_.simplatDirectory() + "/hid.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
  }
  return refused;
}

std::optional<std::string> HIDSink::followPowerButton(const nlohmann::ordered_json& line) const {
  if (line.value("state", "") != "down") return std::nullopt;
  auto kind = line.value("kind", "");
  auto usage = line.value("usage", std::uint64_t{0});
  // The consumer page's power usage; the Indigo lock (1) and side (3000) buttons.
  bool power = (kind == "button" && line.value("usage_page", std::uint64_t{0}) == 12 && usage == 0x30) ||
               (kind == "indigo" && line.value("event_type", "") == "button" && (usage == 1 || usage == 3000));
  if (!power) return std::nullopt;
  try {
    simplat::pressPowerButton(directory_);
    return std::nullopt;
  } catch (const std::exception& unchanged) {
    // A display state that cannot be changed neither sleeps nor wakes.
    auto refusal = std::string("the power button press is not taken: ") + unchanged.what();
    std::fprintf(stderr, "simdeviced: %s\n", refusal.c_str());
    return refusal;
  }
}

void HIDSink::followTouch(const nlohmann::ordered_json& line) const {
  auto kind = line.value("kind", ""), type = line.value("event_type", ""), state = line.value("state", "");
  bool down = (kind == "digitizer" && type == "start") || (kind == "indigo" && type == "touch" && state == "down");
  bool up = (kind == "digitizer" && type == "end") || (kind == "indigo" && type == "touch" && state == "up");
  if ((!down && !up) || !line.contains("point") || line.contains("point_two")) return;
  std::pair<double, double> point{line["point"][0].get<double>(), line["point"][1].get<double>()};
  std::lock_guard guard(touchMutex_);
  if (down) {
    touchStart_ = point;
    return;
  }
  auto start = std::exchange(touchStart_, std::nullopt);
  // A touch that moved more than a few points is a swipe, not a tap.
  double pointsWide = width_ / scale_, pointsHigh = height_ / scale_;
  if (!start || std::hypot((point.first - start->first) * pointsWide, (point.second - start->second) * pointsHigh) > 10)
    return;
  try {
    // The scene lies in interface points: back through the interface's turn.
    auto turns = simplat::interfaceQuarterTurns(simplat::readDeviceQuarterTurns(directory_),
                                                simplat::frontmostScene(directory_.dataPath()), pointsWide, pointsHigh);
    auto [x, y] =
        simplat::interfacePoint(point.first * pointsWide, point.second * pointsHigh, turns, pointsWide, pointsHigh);
    simplat::ax::SceneDirectory(directory_.dataPath()).pressAt(x, y);
  } catch (const std::exception&) {
    // A scene that cannot be changed leaves the tap logged only.
  }
}

nlohmann::json HIDSink::pixel(double x, double y) const {
  return nlohmann::json::array({std::round(x * width_), std::round(y * height_)});
}

std::string HIDSink::orientation() const { return simplat::readDeviceOrientation(directory_).value_or("portrait"); }

std::optional<std::string> HIDSink::setOrientation(const std::string& rawValue) const {
  try {
    simplat::writeDeviceOrientation(directory_, rawValue);
    return std::nullopt;
  } catch (const std::runtime_error& unwritten) {
    // A display state that cannot be read or written keeps its rotation.
    auto refusal = "the orientation " + rawValue + " is not taken: " + unwritten.what();
    std::fprintf(stderr, "simdeviced: %s\n", refusal.c_str());
    return refusal;
  }
}

}  // namespace simdeviced

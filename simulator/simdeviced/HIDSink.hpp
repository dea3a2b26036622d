// The device's HID log and motion state. Each accepted HID event is one JSON
// line in data/simplat/hid.jsonl with the keys "kind" (digitizer, button,
// keyboard, vendor, indigo, purple) and, as the kind has them, "event_type",
// "point" (normalised [x, y]), "pixel" (main-panel pixels), "edge",
// "target", "usage_page", "usage", "state". The device orientation is the
// main display's rotation (platform/DeviceOrientation.hpp), so accepting one
// turns the interface as simplatctl rotate does. A tap (a touch that ends
// where it began) presses the accessibility element under it in the
// device's scenes (platform/ax/AXScene.hpp). A press of the lock or side
// button puts the main display to sleep or wakes it
// (platform/DeviceDisplays.hpp).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"

namespace simdeviced {

class HIDSink {
 public:
  /// The main panel's size comes from the device type in the world's catalogue.
  HIDSink(simplat::DeviceDirectory directory, const simplat::World& world);
  /// Appends one line (a single write, so concurrent services never mix
  /// lines), then presses the element under a tap. What the device could
  /// not carry out (a power press on a display state it cannot change) is
  /// logged and returned.
  std::optional<std::string> accept(nlohmann::ordered_json line) const;
  /// The main panel's pixel position of a normalised point.
  nlohmann::json pixel(double x, double y) const;

  /// The device orientation's raw text; "portrait" when none is recorded.
  std::string orientation() const;
  /// Throws std::invalid_argument for a text that names no display rotation;
  /// a display state that cannot be read or written is logged and kept, and
  /// the refusal returned.
  std::optional<std::string> setOrientation(const std::string& rawValue) const;
  const simplat::DeviceDirectory& directory() const { return directory_; }

 private:
  /// Follows touches: presses at the end of one that did not move.
  void followTouch(const nlohmann::ordered_json& line) const;
  /// Follows the power button: sleeps or wakes the main display as it goes down.
  std::optional<std::string> followPowerButton(const nlohmann::ordered_json& line) const;

  simplat::DeviceDirectory directory_;
  double width_ = 0, height_ = 0, scale_ = 1;
  mutable std::mutex touchMutex_;
  mutable std::optional<std::pair<double, double>> touchStart_;  ///< normalised
};

}  // namespace simdeviced

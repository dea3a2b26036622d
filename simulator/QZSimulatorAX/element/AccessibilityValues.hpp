// The values an accessibility read reports its elements in: attribute
// values, frames, points, element references, the interactability verdict,
// and the screen, display, target and backend descriptions of a document.
// Each writes itself as JSON (json()) and, where the legacy output of the
// default and nested formats needs it, as a legacy object (legacy()); both
// are nlohmann::json trees, written with sorted keys by the formatter
// (AccessibilityElementsResponse.hpp). The element itself is in
// AccessibilityDocumentElement.hpp.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorBridgeProtocol/Words.hpp"

namespace QZSimulatorAX {

/// A field with three states: absent (not requested: the key is left out),
/// null (requested, no value: written as null) or a value.
template <class T>
using Tri = std::optional<std::optional<T>>;
/// The requested state of a field: null without a value.
template <class T>
Tri<T> tri(std::optional<T> value) {
  return Tri<T>(std::in_place, std::move(value));
}

struct AccessibilityAttributeValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<AccessibilityAttributeValue>;
  using Object = std::map<std::string, AccessibilityAttributeValue>;
  std::variant<std::string, bool, std::int64_t, double, Array, Object, Null> value;
  bool operator==(const AccessibilityAttributeValue&) const;
};

/// The platform's untyped values as the accessibility runtime hands them
/// over: nullptr is the null marker; std::string; AXPlatformNumber;
/// std::vector<std::any>; std::map<std::string, std::any> or a
/// BridgeAXPlatformDictionary (keys std::string); anything else is
/// described by AXPlatformDescribed or its type.
struct AXPlatformNumber {
  std::variant<bool, float, double, std::int8_t, std::int16_t, std::int32_t, std::int64_t> storage;
};
struct AXPlatformDescribed {
  std::string description;
};
/// Nothing for no value and for the null marker (at the top level).
std::optional<AccessibilityAttributeValue> attributeValue(const std::optional<std::any>& value);

struct AccessibilityFrame {
  std::optional<double> x, y, width, height;
  /// Non-finite members become absent.
  static AccessibilityFrame make(std::optional<double> x, std::optional<double> y, std::optional<double> width,
                                 std::optional<double> height);
  /// (x, y, width, height) when all four are present.
  std::optional<std::array<double, 4>> rect() const;
  bool isComplete() const { return x && y && width && height; }
  bool operator==(const AccessibilityFrame&) const = default;
};

struct AccessibilityPoint {
  double x = 0, y = 0;
  /// Nothing unless both coordinates are finite.
  static std::optional<AccessibilityPoint> make(double x, double y);
  bool operator==(const AccessibilityPoint&) const = default;
};

struct AccessibilityElementRef {
  std::optional<std::string> type, identifier, label;
  std::optional<AccessibilityFrame> frame;
  std::optional<std::int64_t> pid;
  bool operator==(const AccessibilityElementRef&) const = default;
};

struct AccessibilityInteractable {
  struct Reason {
    enum class Kind {
      occluded,
      handledBy,
      notHittable,
      userInteractionDisabled,
      disabled,
      hidden,
      zeroSize,
      clippedByScreen
    };
    Kind kind = Kind::notHittable;
    /// The element found at the point instead (occluded, handledBy only).
    std::optional<AccessibilityElementRef> by;

    static Reason of(Kind kind, std::optional<AccessibilityElementRef> by = std::nullopt) { return {kind, by}; }
    std::string kindText() const;
    bool isUnexplained() const { return kind == Kind::notHittable; }
    bool operator==(const Reason&) const = default;
  };
  enum class Status { actionable, blocked };
  struct Actionable {
    AccessibilityPoint at;
    bool operator==(const Actionable&) const = default;
  };
  struct Blocked {
    std::vector<Reason> reasons;
    bool operator==(const Blocked&) const = default;
  };
  std::variant<Actionable, Blocked> value;

  static AccessibilityInteractable actionable(AccessibilityPoint at) { return {Actionable{at}}; }
  static AccessibilityInteractable blocked(std::vector<Reason> reasons) { return {Blocked{std::move(reasons)}}; }
  Status status() const { return value.index() == 0 ? Status::actionable : Status::blocked; }
  const Blocked* blockedValue() const { return std::get_if<Blocked>(&value); }
  bool operator==(const AccessibilityInteractable&) const = default;
};

/// Every reason other than notHittable in order, then every notHittable.
std::vector<AccessibilityInteractable::Reason> mostSpecificFirst(
    std::vector<AccessibilityInteractable::Reason> reasons);

enum class AccessibilityCoordinateSpace { screen };

struct AccessibilityDisplayInfo {
  std::optional<std::string> uniqueID;
  double scale = 1;
  std::int64_t rotation = 0;
  /// Nothing unless the scale is positive and finite, the rotation 0, 90,
  /// 180 or 270 and the identifier absent or not empty.
  static std::optional<AccessibilityDisplayInfo> make(std::optional<std::string> uniqueID, double scale,
                                                      std::int64_t rotation);
  bool operator==(const AccessibilityDisplayInfo&) const = default;
};

struct AccessibilityScreenInfo {
  double width = 0, height = 0;
  AccessibilityCoordinateSpace coordinateSpace = AccessibilityCoordinateSpace::screen;
  std::optional<AccessibilityDisplayInfo> display;
  /// Nothing unless width and height are finite.
  static std::optional<AccessibilityScreenInfo> make(double width, double height,
                                                     std::optional<AccessibilityDisplayInfo> display = std::nullopt);
  /// From a rectangle's size: nothing unless both are positive and finite.
  static std::optional<AccessibilityScreenInfo> fromBounds(double width, double height);
  bool operator==(const AccessibilityScreenInfo&) const = default;
};

struct AccessibilityTargetDescriptor {
  enum class Kind { frontmost, application, point, marker };
  Kind kind = Kind::frontmost;
  std::optional<std::int32_t> pid;
  std::optional<double> x, y;
  std::optional<std::string> value, matchKey;

  static AccessibilityTargetDescriptor frontmost() { return {}; }
  static AccessibilityTargetDescriptor application(std::int32_t pid);
  static AccessibilityTargetDescriptor point(double x, double y);
  static AccessibilityTargetDescriptor marker(std::string value, std::string matchKey);
  bool operator==(const AccessibilityTargetDescriptor&) const = default;
};

enum class UIAutomationBackendName { ax, axCoreSimulator, axBridgeOneShot, axBridgePersistent, axBridgeExclusive };

nlohmann::json json(const AccessibilityAttributeValue& value);
nlohmann::json json(const AccessibilityFrame& frame);
nlohmann::json json(const AccessibilityPoint& point);
nlohmann::json json(const AccessibilityElementRef& ref);
nlohmann::json json(const AccessibilityInteractable::Reason& reason);
nlohmann::json json(const AccessibilityInteractable& interactable);
nlohmann::json json(const AccessibilityDisplayInfo& display);
nlohmann::json json(const AccessibilityScreenInfo& screen);
nlohmann::json json(const AccessibilityTargetDescriptor& target);
nlohmann::json json(UIAutomationBackendName name);

/// The legacy objects: a non-finite double becomes null; an absent frame of
/// a reference is null.
nlohmann::json legacy(const AccessibilityAttributeValue& value);
nlohmann::json legacy(const AccessibilityFrame& frame);
nlohmann::json legacy(const AccessibilityElementRef& ref);
nlohmann::json legacy(const AccessibilityInteractable::Reason& reason);
nlohmann::json legacy(const AccessibilityInteractable& interactable);

}  // namespace QZSimulatorAX

namespace QZSimulatorBridgeProtocol {
template <>
struct Words<QZSimulatorAX::AccessibilityInteractable::Reason::Kind> {
  static constexpr auto values =
      std::to_array<std::string_view>({"occluded", "handled_by", "not_hittable", "user_interaction_disabled",
                                       "disabled", "hidden", "zero_size", "clipped_by_screen"});
};
template <>
struct Words<QZSimulatorAX::AccessibilityInteractable::Status> {
  static constexpr auto values = std::to_array<std::string_view>({"actionable", "blocked"});
};
template <>
struct Words<QZSimulatorAX::AccessibilityCoordinateSpace> {
  static constexpr auto values = std::to_array<std::string_view>({"screen"});
};
template <>
struct Words<QZSimulatorAX::AccessibilityTargetDescriptor::Kind> {
  static constexpr auto values = std::to_array<std::string_view>({"frontmost", "application", "point", "marker"});
};
template <>
struct Words<QZSimulatorAX::UIAutomationBackendName> {
  static constexpr auto values = std::to_array<std::string_view>(
      {"ax", "ax-coresimulator", "axbridge-oneshot", "axbridge-persistent", "axbridge-exclusive"});
};
}  // namespace QZSimulatorBridgeProtocol

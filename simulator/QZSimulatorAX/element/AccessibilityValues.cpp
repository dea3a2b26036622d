/*
 * Turns loosely typed platform values into a closed set of attribute values, and writes these and
 * the other parts of an accessibility report as JSON trees. Raw data enters through
 * attributeValue, which recurses through memberValue for lists and maps; json then walks the
 * resulting variant the same way. The make functions check or clean numbers before a value is
 * built, while the writers choose for each field between an explicit null and a missing key. The
 * legacy overloads yield the same shapes as their json counterparts, partly by calling them.
 * Nothing here keeps state between calls.
 */
#include "QZSimulatorAX/element/AccessibilityValues.hpp"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

namespace QZSimulatorAX {

using QZSimulatorBridgeProtocol::rawValue;
using Json = nlohmann::json;

namespace {

bool finite(std::optional<double> v) { return v && std::isfinite(*v); }
std::optional<double> keepFinite(std::optional<double> v) { return finite(v) ? v : std::nullopt; }

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// JSON has no NaN or infinity, so such a number is put in the tree as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// All four keys are written even for a partial frame; a missing width gives "width": null.
Json frameObject(const AccessibilityFrame& frame) {
  return {
      {"x", orNull(frame.x)}, {"y", orNull(frame.y)}, {"width", orNull(frame.width)}, {"height", orNull(frame.height)}};
}

// Inside a list or a map the null marker is a value of its own.
AccessibilityAttributeValue memberValue(const std::any& value) {
  // An empty result would otherwise lose the member. Turning it into Null keeps list positions and
  // map keys: a list of "a", nullptr, "b" still has three members.
  auto converted = attributeValue(value);
  return converted ? *converted : AccessibilityAttributeValue{AccessibilityAttributeValue::Null{}};
}

}  // namespace

bool AccessibilityAttributeValue::operator==(const AccessibilityAttributeValue& other) const {
  // Values of different alternatives are unequal even when their numbers agree, so integer 1
  // differs from double 1.0 and from true. The check also makes the std::get below valid.
  if (value.index() != other.value.index()) return false;
  if (auto d = std::get_if<double>(&value)) return *d == std::get<double>(other.value);
  return value == other.value;
}

// Tries the known types one after another. any_cast needs the exact type, so a bare int or a const
// char* matches none of them and ends as its type name in angle brackets.
std::optional<AccessibilityAttributeValue> attributeValue(const std::optional<std::any>& value) {
  using V = AccessibilityAttributeValue;
  if (!value || !value->has_value()) return std::nullopt;
  const std::any& any = *value;
  if (any.type() == typeid(std::nullptr_t)) return std::nullopt;
  if (auto s = std::any_cast<std::string>(&any)) return V{*s};
  if (auto n = std::any_cast<AXPlatformNumber>(&any)) {
    return std::visit(
        [](auto v) -> V {
          using T = decltype(v);
          // The bool test must come first: bool would otherwise reach the last branch and true
          // would be stored as integer 1. Floats widen to double and the integer widths to int64;
          // non-finite doubles are kept here and become null only in json.
          if constexpr (std::is_same_v<T, bool>)
            return V{v};
          else if constexpr (std::is_floating_point_v<T>)
            return V{static_cast<double>(v)};
          else
            return V{static_cast<std::int64_t>(v)};
        },
        n->storage);
  }
  if (auto list = std::any_cast<std::vector<std::any>>(&any)) {
    V::Array out;
    for (const auto& member : *list) out.push_back(memberValue(member));
    return V{std::move(out)};
  }
  if (auto map = std::any_cast<std::map<std::string, std::any>>(&any)) {
    V::Object out;
    for (const auto& [key, member] : *map) out.emplace(key, memberValue(member));
    return V{std::move(out)};
  }
  if (auto dictionary = std::any_cast<QZSimulatorBridgeProtocol::BridgeAXPlatformDictionary>(&any)) {
    V::Object out;
    // One key that is not a string gives up the whole dictionary, including members already
    // converted: keys "a" and 2 yield the text "<dictionary>". An empty dictionary stays an empty
    // object.
    bool stringKeys = true;
    for (const auto& [key, member] : *dictionary) {
      auto text = std::any_cast<std::string>(&key);
      if (!text) {
        stringKeys = false;
        break;
      }
      // If a key text occurs twice, the member met last wins.
      out.insert_or_assign(*text, memberValue(member));
    }
    if (stringKeys) return V{std::move(out)};
    return V{std::string("<dictionary>")};
  }
  if (auto described = std::any_cast<AXPlatformDescribed>(&any)) return V{described->description};
  return V{std::string("<") + any.type().name() + ">"};
}

AccessibilityFrame AccessibilityFrame::make(std::optional<double> x, std::optional<double> y,
                                            std::optional<double> width, std::optional<double> height) {
  return {keepFinite(x), keepFinite(y), keepFinite(width), keepFinite(height)};
}

// All or nothing: a frame lacking just its height gives no rectangle, so callers never see a
// filled-in zero.
std::optional<std::array<double, 4>> AccessibilityFrame::rect() const {
  if (!isComplete()) return std::nullopt;
  return std::array<double, 4>{*x, *y, *width, *height};
}

std::optional<AccessibilityPoint> AccessibilityPoint::make(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return AccessibilityPoint{x, y};
}

std::string AccessibilityInteractable::Reason::kindText() const { return std::string(rawValue(kind)); }

std::vector<AccessibilityInteractable::Reason> mostSpecificFirst(
    std::vector<AccessibilityInteractable::Reason> reasons) {
  // The stable partition keeps the order within both groups: notHittable, occluded, hidden becomes
  // occluded, hidden, notHittable. It works on a by-value copy, so the caller's list keeps its
  // order.
  std::stable_partition(reasons.begin(), reasons.end(), [](const auto& r) { return !r.isUnexplained(); });
  return reasons;
}

std::optional<AccessibilityDisplayInfo> AccessibilityDisplayInfo::make(std::optional<std::string> uniqueID,
                                                                       double scale, std::int64_t rotation) {
  // The negated comparison also rejects NaN, which fails every ordering test; isfinite then
  // catches positive infinity.
  if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
  // Angles are not normalised, so 360 and -90 are refused.
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) return std::nullopt;
  // An empty identifier refuses the whole display instead of being treated as absent.
  if (uniqueID && uniqueID->empty()) return std::nullopt;
  return AccessibilityDisplayInfo{std::move(uniqueID), scale, rotation};
}

std::optional<AccessibilityScreenInfo> AccessibilityScreenInfo::make(double width, double height,
                                                                     std::optional<AccessibilityDisplayInfo> display) {
  // Only finiteness is checked, so zero and negative sizes pass here; fromBounds is the stricter
  // entry.
  if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  return AccessibilityScreenInfo{width, height, AccessibilityCoordinateSpace::screen, std::move(display)};
}

std::optional<AccessibilityScreenInfo> AccessibilityScreenInfo::fromBounds(double width, double height) {
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  return make(width, height);
}

AccessibilityTargetDescriptor AccessibilityTargetDescriptor::application(std::int32_t pid) {
  AccessibilityTargetDescriptor d;
  d.kind = Kind::application;
  d.pid = pid;
  return d;
}

AccessibilityTargetDescriptor AccessibilityTargetDescriptor::point(double x, double y) {
  AccessibilityTargetDescriptor d;
  d.kind = Kind::point;
  // Unlike AccessibilityPoint::make, a bad coordinate does not refuse the target: (NaN, 5) gives a
  // point target with x absent and y 5.
  d.x = keepFinite(x);
  d.y = keepFinite(y);
  return d;
}

AccessibilityTargetDescriptor AccessibilityTargetDescriptor::marker(std::string value, std::string matchKey) {
  AccessibilityTargetDescriptor d;
  d.kind = Kind::marker;
  d.value = std::move(value);
  d.matchKey = std::move(matchKey);
  return d;
}

Json json(const AccessibilityAttributeValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>)
          return number(v);
        else if constexpr (std::is_same_v<T, AccessibilityAttributeValue::Null>)
          return nullptr;
        else if constexpr (std::is_same_v<T, AccessibilityAttributeValue::Array>) {
          // Starting from an explicit array makes an empty list come out as []; a
          // default-constructed Json would stay null. The object branch below does the same for
          // {}.
          Json out = Json::array();
          for (const auto& member : v) out.push_back(json(member));
          return out;
        } else if constexpr (std::is_same_v<T, AccessibilityAttributeValue::Object>) {
          Json out = Json::object();
          for (const auto& [key, member] : v) out[key] = json(member);
          return out;
        } else
          return Json(v);
      },
      value.value);
}

Json json(const AccessibilityFrame& frame) { return frameObject(frame); }

Json json(const AccessibilityPoint& point) { return {{"x", point.x}, {"y", point.y}}; }

Json json(const AccessibilityElementRef& ref) {
  // A missing field is written as null, not left out, so the five keys are present in each
  // reference.
  return {{"type", orNull(ref.type)},
          {"identifier", orNull(ref.identifier)},
          {"label", orNull(ref.label)},
          {"frame", ref.frame ? frameObject(*ref.frame) : Json(nullptr)},
          {"pid", orNull(ref.pid)}};
}

Json json(const AccessibilityInteractable::Reason& reason) {
  Json out{{"kind", reason.kindText()}};
  using K = AccessibilityInteractable::Reason::Kind;
  // The key "by" is left out when no element is known, and an element attached to another kind of
  // reason is ignored.
  if ((reason.kind == K::occluded || reason.kind == K::handledBy) && reason.by) out["by"] = json(*reason.by);
  return out;
}

Json json(const AccessibilityInteractable& interactable) {
  if (auto a = std::get_if<AccessibilityInteractable::Actionable>(&interactable.value))
    return {{"status", "actionable"}, {"at", json(a->at)}};
  Json reasons = Json::array();
  // The order is changed only in the output; the stored reasons, and so equality, keep theirs. No
  // reasons gives an empty array.
  for (const auto& r : mostSpecificFirst(std::get<AccessibilityInteractable::Blocked>(interactable.value).reasons))
    reasons.push_back(json(r));
  return {{"status", "blocked"}, {"reasons", reasons}};
}

Json json(const AccessibilityDisplayInfo& display) {
  Json out{{"scale", display.scale}, {"rotation", display.rotation}};
  // Here an absent identifier drops the key, where an element reference would write null.
  if (display.uniqueID) out["unique_id"] = *display.uniqueID;
  return out;
}

Json json(const AccessibilityScreenInfo& screen) {
  // Width and height go through number because the struct can be filled without make.
  Json out{{"width", number(screen.width)},
           {"height", number(screen.height)},
           {"coordinate_space", rawValue(screen.coordinateSpace)}};
  if (screen.display) out["display"] = json(*screen.display);
  return out;
}

Json json(const AccessibilityTargetDescriptor& target) {
  // Fields the kind does not use are still written: application(42) gives pid 42 and null for x,
  // y, value and match_key.
  return {{"kind", rawValue(target.kind)}, {"pid", orNull(target.pid)},     {"x", orNull(target.x)},
          {"y", orNull(target.y)},         {"value", orNull(target.value)}, {"match_key", orNull(target.matchKey)}};
}

Json json(UIAutomationBackendName name) { return rawValue(name); }

Json legacy(const AccessibilityAttributeValue& value) { return json(value); }
Json legacy(const AccessibilityFrame& frame) { return frameObject(frame); }
Json legacy(const AccessibilityElementRef& ref) { return json(ref); }

Json legacy(const AccessibilityInteractable::Reason& reason) {
  Json out{{"kind", reason.kindText()}};
  using K = AccessibilityInteractable::Reason::Kind;
  // Same rule as in json: "by" appears only for occluded and handledBy, and only with an element.
  if ((reason.kind == K::occluded || reason.kind == K::handledBy) && reason.by) out["by"] = legacy(*reason.by);
  return out;
}

Json legacy(const AccessibilityInteractable& interactable) {
  if (auto a = std::get_if<AccessibilityInteractable::Actionable>(&interactable.value))
    return {{"status", "actionable"}, {"at", {{"x", a->at.x}, {"y", a->at.y}}}};
  Json reasons = Json::array();
  for (const auto& r : mostSpecificFirst(std::get<AccessibilityInteractable::Blocked>(interactable.value).reasons))
    reasons.push_back(legacy(r));
  return {{"status", "blocked"}, {"reasons", reasons}};
}

}  // namespace QZSimulatorAX

// Attribute values on their way to node fields: raw value → JSON-safe value
// (geometry as dictionaries) → plain value → the field's converter. An
// unusable value never fails: its field stays absent.
#include <cmath>
#include <limits>

#include "Venmoor/Support/AccessibilityRequest.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

using VenmoorPlatform::AXArray;
using VenmoorPlatform::AXDictionary;
using Node = P::BridgeAXWire::Node;

namespace {

// Takes loosely typed attribute values to typed node fields in two stages. QZAXBridgeJSONSafeValue
// goes by the wire name and uses the client to unpack geometry and describe foreign objects;
// QZAXBridgeAssign then makes the value plain and hands it to the converter of its field. The
// geometry dictionaries built here and the rect and point readers must agree on the keys X, Y,
// Width and Height.
AXValue geometryDictionary(const std::vector<double>& components) {
  // Four components make a rectangle. Any other count is read as a point, so at least two must be
  // present.
  if (components.size() == 4)
    return AXValue(AXDictionary{{AXValue("X"), AXValue(components[0])},
                                {AXValue("Y"), AXValue(components[1])},
                                {AXValue("Width"), AXValue(components[2])},
                                {AXValue("Height"), AXValue(components[3])}});
  return AXValue(AXDictionary{{AXValue("X"), AXValue(components[0])}, {AXValue("Y"), AXValue(components[1])}});
}

std::string typeName(const AXValue& value) {
  // Indexed by the position of the active alternative in AXValue's storage, so the order must
  // match that variant exactly; positions 2 to 5 are all numbers. A new alternative needs its name
  // at the same position.
  static const char* names[] = {"nil",         "NSNull",   "NSNumber", "NSNumber",     "NSNumber",
                                "NSNumber",    "NSString", "NSArray",  "NSDictionary", "NSError",
                                "AXUIElement", "AXValue",  "NSValue"};
  return names[value.storage().index()];
}

// Logs the type but not the content, and returns null instead of nil, so that QZAXBridgeAssign
// empties the field and does not skip it.
AXValue rejectedGeometry(const std::string& kind, const AXValue& value) {
  VenmoorPlatform::systemLog("[AccessibilityService] unexpected " + kind + " value class: " + typeName(value));
  return AXValue(AXValue::Null{});
}

std::optional<double> component(const AXValue& dictionary, const char* key) {
  auto value = dictionary[AXValue(key)];
  auto number = QZAXBridgeCoordinate(value);
  // A boolean, infinite or NaN component counts as absent, and make() receives an empty optional
  // for it.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

}  // namespace

std::optional<P::BridgeAXScalar> QZAXBridgeScalar(const AXValue& value) {
  if (auto text = value.get<std::string>()) return P::BridgeAXScalar{*text};
  if (auto b = value.get<bool>()) return P::BridgeAXScalar{*b};
  if (auto i = value.get<std::int64_t>()) return P::BridgeAXScalar{*i};
  if (auto u = value.get<std::uint64_t>()) return P::BridgeAXScalar{static_cast<std::int64_t>(*u)};
  if (auto d = value.get<double>()) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(*d)) return std::nullopt;
    return P::BridgeAXScalar{*d};
  }
  return std::nullopt;
}

std::optional<std::int64_t> QZAXBridgeInteger(const AXValue& value) {
  if (auto i = value.get<std::int64_t>()) return *i;
  if (auto u = value.get<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  if (auto d = value.get<double>()) {
    // Only whole numbers in the range from -2^63 up to but not including 2^63 may be cast. The
    // upper bound is exclusive because 2^63 exists as a double but not as an int64, and an
    // out-of-range cast is undefined. 3.0 gives 3, while 3.5 gives nothing.
    if (!std::isfinite(*d) || *d != std::trunc(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<bool> QZAXBridgeFlag(const AXValue& value) {
  auto number = value.doubleValue();
  if (!number) return std::nullopt;
  // Any number works as a flag: 0 is false, while 1, 2 or -1 is true.
  return *number != 0;
}

std::optional<double> QZAXBridgeCoordinate(const AXValue& value) {
  // Tested before the numeric read so that true cannot pass as the coordinate 1.
  if (value.isBoolean()) return std::nullopt;
  return value.doubleValue();
}

std::optional<P::BridgeAXRect> QZAXBridgeRect(const AXValue& value) {
  // Accepts the dictionary form only; boxed geometry has to go through QZAXBridgeFrameDictionary
  // first, or the field stays absent.
  if (!value.dictionary()) return std::nullopt;
  return P::BridgeAXRect::make(component(value, "X"), component(value, "Y"), component(value, "Width"),
                               component(value, "Height"));
}

std::optional<P::BridgeAXPoint> QZAXBridgePoint(const AXValue& value) {
  if (!value.dictionary()) return std::nullopt;
  return P::BridgeAXPoint::make(component(value, "X"), component(value, "Y"));
}

AXValue QZAXWirePlainValue(const AXValue& value) {
  if (value.isNil() || value.isNull()) return AXValue(AXValue::Null{});
  if (value.isString() || value.isNumber()) return value;
  if (auto dictionary = value.dictionary()) {
    AXDictionary out;
    // Keys that are not strings are replaced by their description. Entries are appended without
    // merging, so two keys with the same text both remain.
    for (const auto& [key, entry] : *dictionary)
      out.emplace_back(AXValue(key.isString() ? *key.get<std::string>() : key.description()),
                       QZAXWirePlainValue(entry));
    return AXValue(std::move(out));
  }
  if (auto list = value.array()) {
    AXArray out;
    for (const auto& entry : *list) out.push_back(QZAXWirePlainValue(entry));
    return AXValue(std::move(out));
  }
  return AXValue(value.description());
}

AXValue QZAXBridgeFrameDictionary(QZAXClient& client, const AXValue& value) {
  // Geometry arrives either as a snapshot dictionary or as a boxed value, and the client has a
  // separate reader for each. If the matching reader gives nothing, the result is a logged null.
  if (value.dictionary()) {
    if (auto rect = client.snapshotRectangleDictionary(value)) return *rect;
    return rejectedGeometry("frame", value);
  }
  if (auto box = client.rectangleFromValue(value)) return geometryDictionary(box->components);
  return rejectedGeometry("frame", value);
}

AXValue QZAXBridgePointDictionary(QZAXClient& client, const AXValue& value) {
  if (value.dictionary()) {
    if (auto point = client.snapshotPointDictionary(value)) return *point;
    return rejectedGeometry("point", value);
  }
  if (auto box = client.pointFromValue(value)) return geometryDictionary(box->components);
  return rejectedGeometry("point", value);
}

AXValue QZAXBridgeJSONSafeValue(QZAXClient& client, const AXValue& value, const std::string& key) {
  if (value.isNil() || value.isNull()) return AXValue(AXValue::Null{});
  // The name is tested before the type, so a string stored under a geometry name goes to the
  // geometry reader and is not kept as text.
  if (key == P::rawValue(Node::frame)) return QZAXBridgeFrameDictionary(client, value);
  if (key == P::rawValue(Node::visiblePoint) || key == P::rawValue(Node::centerPoint))
    return QZAXBridgePointDictionary(client, value);
  if (value.isString() || value.isNumber()) return value;
  if (value.get<VenmoorPlatform::AXErrorObject>()) return AXValue(AXValue::Null{});
  auto description = client.descriptionOfValue(value);
  // Without a description the result is nil, which makes QZAXBridgeAssign leave the field alone.
  return description ? AXValue(*description) : AXValue();
}

void QZAXBridgeAssign(const AXValue& value, const std::string& key, P::BridgeAXNode& node) {
  // Nil keeps whatever the node already holds, whereas a null goes on to the converter. A name
  // that is no Node case is ignored.
  if (value.isNil()) return;
  auto field = P::fromRawValue<Node>(key);
  if (!field) return;
  auto plain = QZAXWirePlainValue(value);
  // Reads a non-negative integer up to the limit. The unsigned form is tried first because
  // QZAXBridgeInteger would turn values of 2^63 and above negative. With the display limit of
  // 4294967295, 7 and 7.0 give 7, while -1, true and 4294967296 give nothing.
  auto unsignedOf = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
    if (auto u = plain.get<std::uint64_t>()) return *u <= limit ? std::optional(*u) : std::nullopt;
    auto i = QZAXBridgeInteger(plain);
    if (plain.isBoolean() || !i || *i < 0 || static_cast<std::uint64_t>(*i) > limit) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  };
  auto integer = [&]() { return plain.isBoolean() ? std::nullopt : QZAXBridgeInteger(plain); };
  switch (*field) {
    case Node::elementType:
      node.elementType = QZAXBridgeScalar(plain);
      break;
    case Node::elementBaseType:
      node.elementBaseType = QZAXBridgeScalar(plain);
      break;
    case Node::label:
      node.label = QZAXBridgeScalar(plain);
      break;
    case Node::value:
      node.value = QZAXBridgeScalar(plain);
      break;
    case Node::identifier:
      node.identifier = QZAXBridgeScalar(plain);
      break;
    case Node::frame:
      node.frame = QZAXBridgeRect(plain);
      break;
    case Node::automationType:
      node.automationType = QZAXBridgeScalar(plain);
      break;
    case Node::xcTraits:
      node.xcTraits = unsignedOf(std::numeric_limits<std::uint64_t>::max());
      break;
    case Node::windowDisplayID: {
      auto id = unsignedOf(std::numeric_limits<std::uint32_t>::max());
      // The cast loses nothing, since unsignedOf has already refused values beyond 32 bits.
      node.windowDisplayID = id ? std::optional(static_cast<std::uint32_t>(*id)) : std::nullopt;
      break;
    }
    case Node::isVisible:
      node.isVisible = QZAXBridgeFlag(plain);
      break;
    case Node::visiblePoint:
      node.visiblePoint = QZAXBridgePoint(plain);
      break;
    case Node::centerPoint:
      node.centerPoint = QZAXBridgePoint(plain);
      break;
    case Node::userInteractionEnabled:
      node.userInteractionEnabled = QZAXBridgeFlag(plain);
      break;
    case Node::isEnabled:
      node.isEnabled = QZAXBridgeFlag(plain);
      break;
    case Node::translatorRole:
      node.translatorRole = integer();
      break;
    case Node::translatorSubrole:
      node.translatorSubrole = integer();
      break;
    case Node::traits:
      node.traits = unsignedOf(std::numeric_limits<std::uint64_t>::max());
      break;
    case Node::elementIdentity:
      node.elementIdentity = unsignedOf(std::numeric_limits<std::uint64_t>::max());
      break;
    // These names are known but are not set from a single raw value. Listing them in place of a
    // default lets the compiler warn when a new Node case has no branch.
    case Node::children:
    case Node::explainedBy:
    case Node::attributeReadFailures:
      break;
  }
}

}  // namespace VenmoorSupport

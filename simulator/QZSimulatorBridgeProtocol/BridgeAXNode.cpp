#include "QZSimulatorBridgeProtocol/BridgeAXNode.hpp"

#include <cmath>

#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"
#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

namespace {

using BridgeAXWire::Node;

std::optional<double> finite(std::optional<double> value) {
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string word(Node node) { return std::string(rawValue(node)); }

template <class T>
void readOptional(const Reader& reader, Node node, std::optional<T>& field) {
  if (auto member = reader.optionalKey(word(node))) {
    T value{};
    decode(*member, value);
    field = std::move(value);
  }
}

template <class I>
void readOptionalInteger(const Reader& reader, Node node, std::optional<I>& field) {
  if (auto member = reader.optionalKey(word(node))) field = member->integer<I>();
}

void readOptionalBool(const Reader& reader, Node node, std::optional<bool>& field) {
  if (auto member = reader.optionalKey(word(node))) field = member->boolean();
}

}  // namespace

BridgeAXRect BridgeAXRect::make(std::optional<double> x, std::optional<double> y, std::optional<double> width,
                                std::optional<double> height) {
  return {finite(x), finite(y), finite(width), finite(height)};
}

BridgeAXPoint BridgeAXPoint::make(std::optional<double> x, std::optional<double> y) { return {finite(x), finite(y)}; }

bool BridgeAXNode::operator==(const BridgeAXNode& o) const {
  bool sameExplanation =
      (explainedBy_ == nullptr) == (o.explainedBy_ == nullptr) && (!explainedBy_ || *explainedBy_ == *o.explainedBy_);
  return sameExplanation && elementType == o.elementType && elementBaseType == o.elementBaseType && label == o.label &&
         value == o.value && identifier == o.identifier && frame == o.frame && automationType == o.automationType &&
         xcTraits == o.xcTraits && children == o.children && windowDisplayID == o.windowDisplayID &&
         isVisible == o.isVisible && visiblePoint == o.visiblePoint && centerPoint == o.centerPoint &&
         userInteractionEnabled == o.userInteractionEnabled && isEnabled == o.isEnabled &&
         translatorRole == o.translatorRole && translatorSubrole == o.translatorSubrole && traits == o.traits &&
         elementIdentity == o.elementIdentity && attributeReadFailures == o.attributeReadFailures;
}

Json encode(const BridgeAXScalar& value) {
  return std::visit(
      [](const auto& v) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>)
          return number(v);
        else
          return v;
      },
      value.value);
}

void decode(const Reader& reader, BridgeAXScalar& value) {
  const Json& v = reader.value();
  if (v.is_string()) {
    value.value = v.get<std::string>();
  } else if (v.is_boolean()) {
    value.value = v.get<bool>();
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    value.value = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      value.value = static_cast<std::int64_t>(u);
    else
      value.value = static_cast<double>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      value.value = static_cast<std::int64_t>(d);
    else
      value.value = d;
  } else {
    reader.typeMismatch("a number");
  }
}

Json encode(const BridgeAXRect& value) {
  Json out = Json::object();
  putOptionalNumber(out, "X", value.x);
  putOptionalNumber(out, "Y", value.y);
  putOptionalNumber(out, "Width", value.width);
  putOptionalNumber(out, "Height", value.height);
  return out;
}

void decode(const Reader& reader, BridgeAXRect& value) {
  reader.requireObject();
  auto field = [&](const char* key) -> std::optional<double> {
    if (auto member = reader.optionalKey(key)) return member->number();
    return std::nullopt;
  };
  value = {field("X"), field("Y"), field("Width"), field("Height")};
}

Json encode(const BridgeAXPoint& value) {
  Json out = Json::object();
  putOptionalNumber(out, "X", value.x);
  putOptionalNumber(out, "Y", value.y);
  return out;
}

void decode(const Reader& reader, BridgeAXPoint& value) {
  reader.requireObject();
  auto field = [&](const char* key) -> std::optional<double> {
    if (auto member = reader.optionalKey(key)) return member->number();
    return std::nullopt;
  };
  value = {field("X"), field("Y")};
}

Json encode(const BridgeAXNode& n) {
  Json out = Json::object();
  auto scalar = [&](Node key, const std::optional<BridgeAXScalar>& v) {
    if (v) out[word(key)] = encode(*v);
  };
  auto plain = [&](Node key, const auto& v) {
    if (v) out[word(key)] = *v;
  };
  scalar(Node::elementType, n.elementType);
  scalar(Node::elementBaseType, n.elementBaseType);
  scalar(Node::label, n.label);
  scalar(Node::value, n.value);
  scalar(Node::identifier, n.identifier);
  if (n.frame) out[word(Node::frame)] = encode(*n.frame);
  scalar(Node::automationType, n.automationType);
  plain(Node::xcTraits, n.xcTraits);
  if (n.children) {
    Json children = Json::array();
    for (const auto& child : *n.children) children.push_back(encode(child));
    out[word(Node::children)] = std::move(children);
  }
  plain(Node::windowDisplayID, n.windowDisplayID);
  plain(Node::isVisible, n.isVisible);
  if (n.visiblePoint) out[word(Node::visiblePoint)] = encode(*n.visiblePoint);
  if (n.centerPoint) out[word(Node::centerPoint)] = encode(*n.centerPoint);
  plain(Node::userInteractionEnabled, n.userInteractionEnabled);
  if (n.explainedBy()) out[word(Node::explainedBy)] = encode(*n.explainedBy());
  plain(Node::isEnabled, n.isEnabled);
  plain(Node::translatorRole, n.translatorRole);
  plain(Node::translatorSubrole, n.translatorSubrole);
  plain(Node::traits, n.traits);
  plain(Node::elementIdentity, n.elementIdentity);
  if (n.attributeReadFailures) out[word(Node::attributeReadFailures)] = *n.attributeReadFailures;
  return out;
}

void decode(const Reader& reader, BridgeAXNode& n) {
  reader.requireObject();
  n = BridgeAXNode{};
  readOptional(reader, Node::elementType, n.elementType);
  readOptional(reader, Node::elementBaseType, n.elementBaseType);
  readOptional(reader, Node::label, n.label);
  readOptional(reader, Node::value, n.value);
  readOptional(reader, Node::identifier, n.identifier);
  readOptional(reader, Node::frame, n.frame);
  readOptional(reader, Node::automationType, n.automationType);
  readOptionalInteger(reader, Node::xcTraits, n.xcTraits);
  if (auto member = reader.optionalKey(word(Node::children))) {
    n.children = member->array([](const Reader& r) {
      BridgeAXNode child;
      decode(r, child);
      return child;
    });
  }
  readOptionalInteger(reader, Node::windowDisplayID, n.windowDisplayID);
  readOptionalBool(reader, Node::isVisible, n.isVisible);
  readOptional(reader, Node::visiblePoint, n.visiblePoint);
  readOptional(reader, Node::centerPoint, n.centerPoint);
  readOptionalBool(reader, Node::userInteractionEnabled, n.userInteractionEnabled);
  if (auto member = reader.optionalKey(word(Node::explainedBy))) {
    BridgeAXNode explanation;
    decode(*member, explanation);
    n.setExplainedBy(std::move(explanation));
  }
  readOptionalBool(reader, Node::isEnabled, n.isEnabled);
  readOptionalInteger(reader, Node::translatorRole, n.translatorRole);
  readOptionalInteger(reader, Node::translatorSubrole, n.translatorSubrole);
  readOptionalInteger(reader, Node::traits, n.traits);
  readOptionalInteger(reader, Node::elementIdentity, n.elementIdentity);
  if (auto member = reader.optionalKey(word(Node::attributeReadFailures))) {
    member->requireObject();
    std::map<std::string, std::string> failures;
    for (const auto& [key, _] : member->value().items()) failures[key] = member->key(key).string();
    n.attributeReadFailures = std::move(failures);
  }
}

}  // namespace QZSimulatorBridgeProtocol

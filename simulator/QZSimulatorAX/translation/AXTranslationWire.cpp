/*
 * Turns translator requests into JSON text and wraps that text in a two-level XPC dictionary, and
 * does the reverse for replies. On the way out, message() archives the request and hands the bytes
 * to envelope(). On the way in, payload() checks the envelope and extracts the data, and
 * unarchiveResponse() parses the archive once the caller has it as a string. No state is kept
 * between calls. A misshapen reply gives nullopt, while a single value of unknown kind inside a
 * collection is merely left out.
 */
#include "QZSimulatorAX/translation/AXTranslationWire.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "QZSimulatorAX/element/AccessibilityValues.hpp"

namespace QZSimulatorAX::AXTranslationWire {

using nlohmann::json;
using simplat::XPCObject;
using ObjectList = std::vector<std::shared_ptr<AXTranslationReference>>;

namespace {

// Null means the value is no object or lacks a member. A member of the wrong type, such as a
// string for the pid, makes get throw instead, which unarchiveResponse() catches.
std::shared_ptr<AXTranslationReference> object(const json& value) {
  if (!value.is_object() || !value.contains("pid") || !value.contains("id")) return nullptr;
  return std::make_shared<AXTranslationObject>(value.at("pid").get<std::int32_t>(),
                                               value.at("id").get<std::uint64_t>());
}

// Decodes a value tagged by its kind: an object with exactly one member, whose key names the kind,
// as in {"number": 3}. Lists and maps recurse through here. An unknown kind, or content that does
// not fit its kind, gives nullopt.
std::optional<std::any> attributeValue(const json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  // The member itself: `*value.items().begin()` would be a reference into
  // a temporary that ends with the statement.
  const auto only = value.begin();
  const std::string& kind = only.key();
  const json& content = only.value();
  if (kind == "string" && content.is_string()) return std::any(content.get<std::string>());
  if (kind == "bool" && content.is_boolean()) return std::any(AXPlatformNumber{content.get<bool>()});
  // Integers must be tested first, because is_number() is also true for them: 3 stays a 64-bit
  // integer and 3.5 falls through to double.
  if (kind == "number" && content.is_number_integer()) return std::any(AXPlatformNumber{content.get<std::int64_t>()});
  if (kind == "number" && content.is_number()) return std::any(AXPlatformNumber{content.get<double>()});
  // Only the count is checked here. A corner that is not a number throws, which rejects the entire
  // response and not just this value.
  if (kind == "rect" && content.is_array() && content.size() == 4)
    return std::any(
        AXRect{content[0].get<double>(), content[1].get<double>(), content[2].get<double>(), content[3].get<double>()});
  if (kind == "objects" && content.is_array()) {
    ObjectList list;
    for (const auto& member : content)
      if (auto reference = object(member)) list.push_back(reference);
    return std::any(std::move(list));
  }
  if (kind == "list" && content.is_array()) {
    std::vector<std::any> list;
    // Undecodable members are dropped without a placeholder, so positions can shift: with an
    // unknown kind in the middle of three members, the third ends up at index 1.
    for (const auto& member : content)
      if (auto decoded = attributeValue(member)) list.push_back(*decoded);
    return std::any(std::move(list));
  }
  if (kind == "map" && content.is_object()) {
    std::map<std::string, std::any> map;
    for (const auto& [key, member] : content.items())
      if (auto decoded = attributeValue(member)) map.emplace(key, *decoded);
    return std::any(std::move(map));
  }
  return std::nullopt;
}

}  // namespace

// Optional parts are left out of the archive when unset, but "attributes" is written even when it
// is empty.
std::string archive(const AXPTranslatorRequest& request) {
  json out{{"type", static_cast<long long>(request.type)}, {"clientType", static_cast<long long>(request.clientType)}};
  if (request.pid) out["pid"] = *request.pid;
  if (request.point) out["point"] = json::array({request.point->x, request.point->y});
  if (request.displayID) out["displayId"] = *request.displayID;
  if (request.translation)
    out["object"] = {{"pid", request.translation->pid()}, {"id", request.translation->objectID()}};
  // Starts as an explicit array because a default json is null, and a request without attributes
  // would then dump null and not [].
  json attributes = json::array();
  for (auto attribute : request.attributes) attributes.push_back(static_cast<long long>(attribute));
  out["attributes"] = attributes;
  return out.dump();
}

std::optional<AXPTranslatorResponse> unarchiveResponse(const std::string& archive) {
  // With exceptions turned off, a parse error yields a discarded value, which fails the
  // is_object() test below.
  auto document = json::parse(archive, nullptr, false);
  if (!document.is_object() || !document.contains("result")) return std::nullopt;
  const auto& result = document["result"];
  // A null result is a valid, empty response, distinct from the nullopt that reports a malformed
  // archive.
  if (result.is_null()) return AXPTranslatorResponse{};
  if (!result.is_object()) return std::nullopt;
  try {
    // "object" takes precedence: when it is present, "attributes" is not looked at.
    if (auto found = result.find("object"); found != result.end()) {
      auto reference = object(*found);
      if (!reference) return std::nullopt;
      return AXPTranslatorResponse{std::any(reference)};
    }
    if (auto found = result.find("attributes"); found != result.end() && found->is_array()) {
      QZSimulatorBridgeProtocol::BridgeAXPlatformDictionary values;
      for (const auto& entry : *found) {
        // A broken pair rejects the whole response, whereas a well-formed pair with an undecodable
        // value loses only itself. So [[5, {"string": "a"}], [6, {"x": 1}]] yields one entry, for
        // 5.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer()) return std::nullopt;
        if (auto value = attributeValue(entry[1])) values.emplace_back(std::any(entry[0].get<long long>()), *value);
      }
      return AXPTranslatorResponse{std::any(std::move(values))};
    }
  } catch (const json::exception&) {}
  // Reached when a conversion threw, and when the result has neither an object nor an attribute
  // array.
  return std::nullopt;
}

simplat::XPCObjectPtr envelope(const std::string& className, const std::string& key,
                               const std::vector<std::uint8_t>& data) {
  auto inner = XPCObject::dictionary();
  inner->set(key, XPCObject::data(data));
  auto outer = XPCObject::dictionary();
  outer->set(classNameKey, XPCObject::string(className));
  outer->set(payloadKey, inner);
  return outer;
}

simplat::XPCObjectPtr message(const AXPTranslatorRequest& request) {
  auto bytes = archive(request);
  return envelope("AXPTranslatorRequest", "translatorRequest", {bytes.begin(), bytes.end()});
}

std::optional<std::vector<std::uint8_t>> payload(const simplat::XPCObjectPtr& reply, const std::string& className,
                                                 const std::string& key) {
  // Every level is checked for presence and type before it is read, so a reply of another shape
  // ends in nullopt at the first mismatch.
  if (!reply || reply->type() != simplat::XPCType::dictionary) return std::nullopt;
  auto name = reply->get(classNameKey);
  if (!name || name->type() != simplat::XPCType::string || name->stringBytes() != className) return std::nullopt;
  auto inner = reply->get(payloadKey);
  if (!inner || inner->type() != simplat::XPCType::dictionary) return std::nullopt;
  auto data = inner->get(key);
  if (!data || data->type() != simplat::XPCType::data) return std::nullopt;
  return data->dataBytes();
}

}  // namespace QZSimulatorAX::AXTranslationWire

/*
 * Answers JSON accessibility requests from scenes read out of the device's data directory. A
 * request first passes the withholding check; application, frontmost and hit-test requests then
 * yield a pid and element id, and attribute requests bring such a pair back to have that element's
 * values listed. Callers must tell three outcomes apart: no value means no reply at all, a null
 * result means nothing was found, and otherwise the result holds an object or attributes. Only the
 * data path is kept between calls, so ids are looked up anew each time.
 */
#include "platform/ax/AXTranslatorService.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"
#include "platform/ax/AXScene.hpp"

namespace simplat::ax {

using json = nlohmann::json;
using QZSimulatorBridgeProtocol::BridgeAXTranslatorAttribute;
using QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType;
using A = BridgeAXTranslatorAttribute;

namespace {

// Only action words with this prefix are listed as custom actions, and the prefix is cut off:
// "custom:Archive" is sent as "Archive".
constexpr std::string_view customPrefix = "custom:";

// nlohmann turns a braced list of pairs that each start with a string into an object, so the
// doubled braces here and below matter.
json object(int pid, std::uint64_t id) { return {{"pid", pid}, {"id", id}}; }
json objectResult(int pid, std::uint64_t id) { return {{"result", {{"object", object(pid, id)}}}}; }
json emptyResult() { return {{"result", nullptr}}; }

// Lists, objects and null have no scalar form; the null returned for them makes put() leave the
// attribute out.
json scalar(const json& value) {
  if (value.is_string()) return {{"string", value}};
  if (value.is_boolean()) return {{"bool", value}};
  if (value.is_number()) return {{"number", value}};
  return nullptr;
}

json attributes(const Scene& scene, const Element& element, const json& asked) {
  json values = json::array();
  // An attribute without a value is dropped instead of being sent as null, so an answer can be
  // shorter than the list asked for.
  auto put = [&](long long attribute, json value) {
    if (!value.is_null()) values.push_back(json::array({attribute, std::move(value)}));
  };
  for (const auto& number : asked) {
    if (!number.is_number_integer()) continue;
    auto attribute = number.get<long long>();
    switch (static_cast<A>(attribute)) {
      case A::frame:
        if (element.frame)
          put(attribute, {{"rect", json::array({element.frame->x, element.frame->y, element.frame->width,
                                                element.frame->height})}});
        break;
      case A::label:
        if (element.label) put(attribute, {{"string", *element.label}});
        break;
      case A::value:
        put(attribute, scalar(element.value));
        break;
      case A::placeholderValue:
        if (element.placeholder) put(attribute, {{"string", *element.placeholder}});
        break;
      case A::identifier:
        if (element.identifier) put(attribute, {{"string", *element.identifier}});
        break;
      case A::isEnabled:
        put(attribute, {{"bool", element.enabled}});
        break;
      case A::isVisible:
        put(attribute, {{"bool", element.visible}});
        break;
      case A::isRemoteElement:
        put(attribute, {{"bool", false}});
        break;
      case A::role:
        if (element.role) put(attribute, {{"number", *element.role}});
        break;
      case A::subrole:
        if (element.subrole) put(attribute, {{"number", *element.subrole}});
        break;
      case A::traits:
        put(attribute, {{"number", element.traits}});
        break;
      case A::customActions: {
        json names = json::array();
        for (const auto& [word, effects] : element.actions)
          if (word.rfind(customPrefix, 0) == 0)
            names.push_back({{"map", {{"AXPCustomActionName", {{"string", word.substr(customPrefix.size())}}}}}});
        // With no custom actions this is an empty list, which is not null and so is still sent.
        put(attribute, {{"list", names}});
        break;
      }
      case A::children: {
        json list = json::array();
        // Children go out as references, one level deep; a client descends by sending one back as
        // the "object" of an attribute request.
        for (const auto& child : element.children) list.push_back(object(scene.pid, child.id));
        put(attribute, {{"objects", list}});
        break;
      }
      default:
        break;
    }
  }
  return {{"result", {{"attributes", values}}}};
}

}  // namespace

std::string TranslatorService::kindName(long long type) {
  return QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestTypes::kindName(type);
}

bool TranslatorService::withholds(const json& request) const {
  // The file is opened for every request, so an edit applies to the next one. A missing file ends
  // the loop at once and withholds nothing. A line has to match whole, without trailing spaces.
  std::ifstream in(dataPath_ + "/translator-withhold");
  auto kind = kindName(request.value("type", 0LL));
  for (std::string line; std::getline(in, line);)
    if (line == "all" || line == kind) return true;
  return false;
}

std::optional<json> TranslatorService::answer(const json& request) const {
  if (withholds(request)) return std::nullopt;
  SceneDirectory scenes(dataPath_);
  // An app whose accessibility server does not respond leaves its requests unanswered.
  auto root = [&](std::optional<int> pid) -> std::optional<json> {
    // A request without a pid arrives here as 0, which gets the empty result without a scene being
    // read.
    auto scene = pid && *pid > 0 ? scenes.read(*pid) : std::nullopt;
    if (!scene) return emptyResult();
    if (scene->faults.notResponding) return std::nullopt;
    return objectResult(scene->pid, scene->root.id);
  };
  auto type = static_cast<BridgeAXTranslatorRequestType>(request.value("type", 0LL));
  switch (type) {
    case BridgeAXTranslatorRequestType::application:
      return root(request.value("pid", 0));
    case BridgeAXTranslatorRequestType::frontmostApplication:
      return root(scenes.frontmost());
    case BridgeAXTranslatorRequestType::hitTest: {
      auto point = request.find("point");
      if (point == request.end() || !point->is_array() || point->size() != 2) return emptyResult();
      std::optional<std::uint32_t> display;
      // A display id of 0, or none, leaves the display unset for the hit test.
      if (auto id = request.value("displayId", 0U); id != 0) display = id;
      auto hit = scenes.hitTest((*point)[0].get<double>(), (*point)[1].get<double>(), std::nullopt, display);
      return hit ? objectResult(hit->pid, hit->element) : emptyResult();
    }
    case BridgeAXTranslatorRequestType::attribute:
    case BridgeAXTranslatorRequestType::multipleAttribute:
      break;
    default:
      return emptyResult();
  }
  auto target = request.find("object");
  if (target == request.end() || !target->is_object()) return emptyResult();
  auto scene = scenes.read(target->value("pid", 0));
  if (!scene) return emptyResult();
  if (scene->faults.notResponding) return std::nullopt;
  const Element* element = find(scene->root, target->value("id", std::uint64_t{0}));
  if (!element) return emptyResult();
  // Without an "attributes" list the result holds an empty array, not null.
  return attributes(*scene, *element, request.value("attributes", json::array()));
}

}  // namespace simplat::ax

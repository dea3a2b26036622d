#include "QZSimulatorAX/translation/AXDeviceScene.hpp"

#include <map>

#include "platform/ax/AXScene.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using A = BridgeAXTranslatorAttribute;

namespace {

constexpr std::string_view customPrefix = "custom:";

const std::map<std::string, std::string>& platformActionNames() {
  static const std::map<std::string, std::string> names{
      {"press", "AXPress"},
      {"scroll-up", "AXScrollUpByPage"},
      {"scroll-down", "AXScrollDownByPage"},
      {"scroll-left", "AXScrollLeftByPage"},
      {"scroll-right", "AXScrollRightByPage"},
      {"scroll-to-visible", "AXScrollToVisible"},
  };
  return names;
}

std::any platformValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return AXPlatformNumber{value.get<bool>()};
  if (value.is_number_integer()) return AXPlatformNumber{value.get<std::int64_t>()};
  if (value.is_number()) return AXPlatformNumber{value.get<double>()};
  return {};
}

std::shared_ptr<AXTranslationReference> object(int pid, std::uint64_t id) {
  return std::make_shared<AXTranslationObject>(pid, id);
}

AXPTranslatorResponse attributes(const simplat::ax::Scene& scene, const simplat::ax::Element& element,
                                 const std::vector<A>& asked) {
  BridgeAXPlatformDictionary values;
  auto put = [&](A attribute, std::any value) {
    if (value.has_value()) values.emplace_back(std::any(static_cast<long long>(attribute)), std::move(value));
  };
  for (auto attribute : asked) {
    switch (attribute) {
      case A::frame:
        if (element.frame)
          put(A::frame, AXRect{element.frame->x, element.frame->y, element.frame->width, element.frame->height});
        break;
      case A::label:
        if (element.label) put(A::label, *element.label);
        break;
      case A::identifier:
        if (element.identifier) put(A::identifier, *element.identifier);
        break;
      case A::value: put(A::value, platformValue(element.value)); break;
      case A::isEnabled: put(A::isEnabled, AXPlatformNumber{element.enabled}); break;
      case A::role:
        if (element.role) put(A::role, AXPlatformNumber{*element.role});
        break;
      case A::subrole:
        if (element.subrole) put(A::subrole, AXPlatformNumber{*element.subrole});
        break;
      case A::traits: put(A::traits, AXPlatformNumber{static_cast<std::int64_t>(element.traits)}); break;
      case A::isRemoteElement: put(A::isRemoteElement, AXPlatformNumber{false}); break;
      case A::customActions: {
        std::vector<std::any> actions;
        for (const auto& [word, effects] : element.actions)
          if (word.starts_with(customPrefix))
            actions.emplace_back(std::map<std::string, std::any>{
                {"AXPCustomActionName", word.substr(customPrefix.size())}});
        put(A::customActions, std::move(actions));
        break;
      }
      case A::children: {
        std::vector<std::shared_ptr<AXTranslationReference>> children;
        for (const auto& child : element.children) children.push_back(object(scene.pid, child.id));
        put(A::children, std::move(children));
        break;
      }
      default: break;
    }
  }
  return AXPTranslatorResponse{std::any(std::move(values))};
}

}  // namespace

bool AXDeviceScene::present(const std::string& dataPath) {
  return !simplat::ax::SceneDirectory(dataPath).pids().empty();
}

std::optional<AXPTranslatorResponse> AXDeviceScene::answer(const std::string& dataPath,
                                                           const AXPTranslatorRequest& request) {
  simplat::ax::SceneDirectory scenes(dataPath);
  auto root = [&](std::optional<int> pid) -> std::optional<AXPTranslatorResponse> {
    auto scene = pid ? scenes.read(*pid) : std::nullopt;
    if (!scene) return AXPTranslatorResponse{};
    if (scene->faults.notResponding) return std::nullopt;
    return AXPTranslatorResponse{std::any(object(scene->pid, scene->root.id))};
  };
  switch (request.type) {
    case BridgeAXTranslatorRequestType::application: return root(request.pid);
    case BridgeAXTranslatorRequestType::frontmostApplication: return root(scenes.frontmost());
    case BridgeAXTranslatorRequestType::hitTest: {
      if (!request.point) return AXPTranslatorResponse{};
      std::optional<std::uint32_t> display;
      if (request.displayID && *request.displayID != 0) display = request.displayID;
      auto hit = scenes.hitTest(request.point->x, request.point->y, std::nullopt, display);
      if (!hit) return AXPTranslatorResponse{};
      return AXPTranslatorResponse{std::any(object(hit->pid, hit->element))};
    }
    case BridgeAXTranslatorRequestType::attribute:
    case BridgeAXTranslatorRequestType::multipleAttribute: break;
  }
  if (!request.translation) return AXPTranslatorResponse{};
  auto scene = scenes.read(request.translation->pid());
  if (!scene) return AXPTranslatorResponse{};
  if (scene->faults.notResponding) return std::nullopt;
  auto element = simplat::ax::find(scene->root, request.translation->objectID());
  if (!element) return AXPTranslatorResponse{};
  return attributes(*scene, *element, request.attributes);
}

std::shared_ptr<AXWritableElement> AXDeviceScene::platformElement(const std::string& dataPath, std::int32_t pid,
                                                                 std::uint64_t objectID) {
  auto scene = simplat::ax::SceneDirectory(dataPath).read(pid);
  if (!scene || !simplat::ax::find(scene->root, objectID)) return nullptr;
  return std::make_shared<AXScenePlatformElement>(dataPath, pid, objectID);
}

std::vector<std::string> AXScenePlatformElement::actionWords() const {
  auto scene = simplat::ax::SceneDirectory(dataPath_).read(pid_);
  const auto* element = scene ? simplat::ax::find(scene->root, objectID_) : nullptr;
  std::vector<std::string> words;
  if (element)
    for (const auto& [word, effects] : element->actions) words.push_back(word);
  return words;
}

std::vector<std::string> AXScenePlatformElement::axCustomActionNames() {
  std::vector<std::string> names;
  for (const auto& word : actionWords())
    if (word.starts_with(customPrefix)) names.push_back(word.substr(customPrefix.size()));
  return names;
}

std::vector<std::string> AXScenePlatformElement::axActionNames() {
  std::vector<std::string> names;
  for (const auto& word : actionWords())
    if (auto found = platformActionNames().find(word); found != platformActionNames().end())
      names.push_back(found->second);
  return names;
}

bool AXScenePlatformElement::axPerformPress() {
  return simplat::ax::SceneDirectory(dataPath_).perform(pid_, objectID_, "press");
}

bool AXScenePlatformElement::axPerformCustomAction(const std::string& name) {
  return simplat::ax::SceneDirectory(dataPath_).perform(pid_, objectID_, std::string(customPrefix) + name);
}

void AXScenePlatformElement::axScroll(AccessibilityScrollDirection direction) {
  static const std::map<AccessibilityScrollDirection, std::string> words{
      {AccessibilityScrollDirection::up, "scroll-up"},
      {AccessibilityScrollDirection::down, "scroll-down"},
      {AccessibilityScrollDirection::left, "scroll-left"},
      {AccessibilityScrollDirection::right, "scroll-right"},
      {AccessibilityScrollDirection::visible, "scroll-to-visible"},
  };
  simplat::ax::SceneDirectory(dataPath_).perform(pid_, objectID_, words.at(direction));
}

void AXScenePlatformElement::axSetValue(const std::optional<std::string>& value) {
  simplat::ax::SceneDirectory(dataPath_).setValue(pid_, objectID_,
                                                  value ? nlohmann::json(*value) : nlohmann::json(nullptr));
}

}  // namespace QZSimulatorAX

/*
 * Answers translator requests and carries out writes from a device's scenes. No scene is kept
 * between calls: an element holds only its data path, pid and object id, and finds itself again
 * when its actions are asked for. Custom actions first look up their binding in a fresh scene,
 * while press, scroll and value writes go straight to the scene directory with the stored ids.
 */
#include "QZSimulatorAX/translation/AXDeviceScene.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "QZSimulatorAX/translation/AXTranslationWire.hpp"
#include "platform/ax/AXScene.hpp"
#include "platform/ax/AXTranslatorService.hpp"

namespace QZSimulatorAX {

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

}  // namespace

bool AXDeviceScene::present(const std::string& dataPath) {
  return !simplat::ax::SceneDirectory(dataPath).pids().empty();
}

// The device's own service answers; its request and answer travel archived,
// as they do over the service's connection.
std::optional<AXPTranslatorResponse> AXDeviceScene::answer(const std::string& dataPath,
                                                           const AXPTranslatorRequest& request) {
  // Exceptions are turned off for this parse, so malformed text becomes a discarded JSON value
  // instead of a throw.
  auto asked = nlohmann::json::parse(AXTranslationWire::archive(request), nullptr, false);
  auto answered = simplat::ax::TranslatorService(dataPath).answer(asked);
  if (!answered) return std::nullopt;
  return AXTranslationWire::unarchiveResponse(answered->dump());
}

std::shared_ptr<AXWritableElement> AXDeviceScene::platformElement(const std::string& dataPath, std::int32_t pid,
                                                                  std::uint64_t objectID) {
  auto scene = simplat::ax::SceneDirectory(dataPath).read(pid);
  // Existence is checked only at creation. If the element disappears later, actionWords() returns
  // an empty list and custom actions return false.
  if (!scene || !simplat::ax::find(scene->root, objectID)) return nullptr;
  return std::make_shared<AXScenePlatformElement>(dataPath, pid, objectID);
}

std::vector<std::string> AXScenePlatformElement::actionWords() const {
  auto scene = simplat::ax::SceneDirectory(dataPath_).read(pid_);
  // Points into scene, which therefore has to stay alive until the loop below is done.
  const auto* element = scene ? simplat::ax::find(scene->root, objectID_) : nullptr;
  std::vector<std::string> words;
  if (element)
    for (const auto& [word, effects] : element->actions) words.push_back(word);
  return words;
}

std::vector<std::string> AXScenePlatformElement::axCustomActionNames() {
  std::vector<std::string> names;
  // The word "custom:Archive" is listed as "Archive"; axPerformCustomAction() puts the prefix back
  // to find the word again.
  for (const auto& word : actionWords())
    if (word.starts_with(customPrefix)) names.push_back(word.substr(customPrefix.size()));
  return names;
}

std::vector<std::string> AXScenePlatformElement::axActionNames() {
  std::vector<std::string> names;
  // Words without an entry in the table, custom ones among them, are left out of the action names.
  for (const auto& word : actionWords())
    if (auto found = platformActionNames().find(word); found != platformActionNames().end())
      names.push_back(found->second);
  return names;
}

bool AXScenePlatformElement::axPerformPress() {
  return simplat::ax::SceneDirectory(dataPath_).perform(pid_, objectID_, "press");
}

bool AXScenePlatformElement::axPerformCustomAction(const std::string& name) {
  simplat::ax::SceneDirectory scenes(dataPath_);
  auto scene = scenes.read(pid_);
  const auto* element = scene ? simplat::ax::find(scene->root, objectID_) : nullptr;
  auto word = std::string(customPrefix) + name;
  if (!element || !element->actions.contains(word)) return false;
  // Captures copies, so the callbacks built below depend neither on this element nor on the scene
  // read above.
  auto perform = [scenes, pid = pid_, id = objectID_, word] { return scenes.perform(pid, id, word); };
  AXPlatformCustomAction action;
  action.name = name;
  auto binding = element->bindings.find(name);
  // A word without a binding is treated as a handler that reports success. perform() stands first
  // in the handler, so a binding whose handlerResult is false still runs the scene's action and
  // then returns false.
  if (binding == element->bindings.end() || binding->second.handler) {
    bool result = binding == element->bindings.end() || binding->second.handlerResult;
    action.handler = [perform, result] { return perform() && result; };
  } else {
    action.hasTarget = true;
    action.selector = name;
    action.targetResponds = action.classHasMethod = true;
    action.returnType = binding->second.returns;
    // Objective-C methods take the receiver "@" and the selector ":" ahead of their declared
    // arguments, so a binding with the single argument "@" gives "@", ":", "@".
    action.argumentTypes = {"@", ":"};
    for (const auto& type : binding->second.arguments) action.argumentTypes.push_back(type);
    action.call = [perform](bool) { return perform(); };
  }
  return invokeAccessibilityCustomAction(action);
}

void AXScenePlatformElement::axScroll(AccessibilityScrollDirection direction) {
  static const std::map<AccessibilityScrollDirection, std::string> words{
      {AccessibilityScrollDirection::up, "scroll-up"},
      {AccessibilityScrollDirection::down, "scroll-down"},
      {AccessibilityScrollDirection::left, "scroll-left"},
      {AccessibilityScrollDirection::right, "scroll-right"},
      {AccessibilityScrollDirection::visible, "scroll-to-visible"},
  };
  // at() throws for a direction missing from the table, so a new direction needs an entry here.
  // The result is dropped because the interface returns nothing.
  simplat::ax::SceneDirectory(dataPath_).perform(pid_, objectID_, words.at(direction));
}

void AXScenePlatformElement::axSetValue(const std::optional<std::string>& value) {
  // An absent value is written as JSON null, which stays distinct from an empty string.
  simplat::ax::SceneDirectory(dataPath_).setValue(pid_, objectID_,
                                                  value ? nlohmann::json(*value) : nlohmann::json(nullptr));
}

}  // namespace QZSimulatorAX

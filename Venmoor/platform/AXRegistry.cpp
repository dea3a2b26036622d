#include "Venmoor/platform/AXRegistry.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace VenmoorPlatform::AXRegistry {

namespace {

struct Method {
  std::string selector;
  bool classMethod;
  std::string encoding;
};

struct Class {
  const char* framework;
  std::vector<Method> methods;
};

const std::map<std::string, Class>& classes() {
  static const std::map<std::string, Class> table{
      {"AXElement", {axRuntimePath, {{"elementWithAXUIElement:", true, "@24@0:8^{__AXUIElement=}16"}, {"press", false, "B16@0:8"}}}},
      {"XCTAccessibilityFramework",
       {automationSupportPath,
        {{"initForRemoteAccess", false, "@16@0:8"},
         {"attributesForElement:attributes:error:", false, "@40@0:8@16@24^@32"},
         {"userTestingSnapshotForElement:options:error:", false, "@40@0:8@16@24^@32"}}}},
      {"XCAccessibilityElement",
       {automationSupportPath,
        {{"elementWithProcessIdentifier:", true, "@20@0:8i16"},
         {"elementWithAXUIElement:", true, "@24@0:8^{__AXUIElement=}16"},
         {"AXUIElement", false, "^{__AXUIElement=}16@0:8"}}}},
      {"XCTAutomationSupport.XCTDisplayManager",
       {automationSupportPath, {{"allDisplayIDs", true, "@16@0:8"}, {"uniqueIDForDisplayWithID:", true, "@20@0:8I16"}}}},
      {"AXSettings",
       {utilitiesPath,
        {{"sharedInstance", true, "@16@0:8"},
         {"reduceMotionEnabled", false, "B16@0:8"},
         {"setReduceMotionEnabled:", false, "v20@0:8B16"},
         {"buttonShapesEnabled", false, "B16@0:8"},
         {"setButtonShapesEnabled:", false, "v20@0:8B16"},
         {"enhanceBackgroundContrastEnabled", false, "B16@0:8"},
         {"setEnhanceBackgroundContrastEnabled:", false, "v20@0:8B16"},
         {"setAutomationEnabled:", false, "v20@0:8B16"}}}},
      {"AXPTranslator",
       {translationPath,
        {{"sharediOSInstance", true, "@16@0:8"},
         {"frontmostApplicationWithDisplayId:bridgeDelegateToken:", false, "@28@0:8I16@20"},
         {"objectAtPoint:displayId:bridgeDelegateToken:", false, "@44@0:8{CGPoint=dd}16I32@36"},
         {"processTranslatorRequest:", false, "@24@0:8@16"},
         {"setBridgeTokenDelegate:", false, "v24@0:8@16"},
         {"setSupportsDelegateTokens:", false, "v20@0:8B16"}}}},
      {"AXPTranslator_iOS",
       {translationPath,
        {{"createPlatformElementFromTranslationObject:", false, "^{__AXUIElement=}24@0:8@16"},
         {"translationObjectFromPlatformElement:", false, "@24@0:8^{__AXUIElement=}16"}}}},
      {"AXPTranslationObject", {translationPath, {{"pid", false, "i16@0:8"}}}},
      {"AXPTranslatorRequest",
       {translationPath,
        {{"requestWithTranslation:", true, "@24@0:8@16"},
         {"setRequestType:", false, "v24@0:8Q16"},
         {"setAttributeType:", false, "v24@0:8Q16"},
         {"setClientType:", false, "v24@0:8Q16"},
         {"setParameters:", false, "v24@0:8@16"}}}},
      {"AXPTranslatorResponse", {translationPath, {{"resultData", false, "@16@0:8"}}}},
      {"RBSProcessPredicate", {runningBoardPath, {{"predicateMatchingLaunchServicesProcesses", true, "@16@0:8"}}}},
      {"RBSProcessState",
       {runningBoardPath,
        {{"statesForPredicate:withDescriptor:error:", true, "@40@0:8@16@24o^@32"},
         {"endowmentNamespaces", false, "@16@0:8"},
         {"process", false, "@16@0:8"}}}},
      {"RBSProcessStateDescriptor",
       {runningBoardPath,
        {{"descriptor", true, "@16@0:8"},
         {"setValues:", false, "v24@0:8Q16"},
         {"setEndowmentNamespaces:", false, "v24@0:8@16"}}}},
      {"RBSProcessHandle", {runningBoardPath, {{"pid", false, "i16@0:8"}}}},
  };
  return table;
}

const std::map<std::string, const char*>& symbols() {
  static const std::map<std::string, const char*> table{
      {"AXUIElementCreateSystemWide", axRuntimePath},
      {"AXUIElementCopyElementAtPosition", axRuntimePath},
      {"AXUIElementGetPid", axRuntimePath},
      {"AXUIElementPerformAction", axRuntimePath},
      {"AXUIElementSetAttributeValue", axRuntimePath},
      {"AXUIElementSetMessagingTimeout", axRuntimePath},
      {"_AXSAutomationEnabled", utilitiesPath},
      {"_AXSVoiceOverTouchEnabled", utilitiesPath},
      {"_AXSVoiceOverTouchSetEnabled", utilitiesPath},
      {"AXValueGetType", axRuntimePath},
      {"AXValueGetValue", axRuntimePath},
      {"XCTDefaultSnapshotParameters", automationSupportPath},
      {"XCAXAccessibilityAttributesForStringAttributes", automationSupportPath},
      {"XCTElementTypeFromAXAutomationType", automationSupportPath},
      {"AXUIElementGetTypeID", axRuntimePath},
      {"AXUIElementPerformActionWithValue", axRuntimePath},
      {"AXObserverCreate", axRuntimePath},
      {"AXObserverAddNotification", axRuntimePath},
      {"AXObserverGetRunLoopSource", axRuntimePath},
      {"_AXDarkenSystemColorsGlobal", libAccessibilityPath},
      {"kAXSReduceMotionChangedNotification", libAccessibilityPath},
      {"kAXSEnhanceBackgroundContrastChangedNotification", libAccessibilityPath},
      {"kAXSButtonShapesEnabledNotification", libAccessibilityPath},
      {"kAXSDarkenSystemColorsEnabledNotification", libAccessibilityPath},
  };
  return table;
}

struct Faults {
  std::set<std::string> frameworks, classes, selectors, symbols;
};

Faults faults() {
  Faults out;
  const char* home = std::getenv("HOME");
  std::ifstream in(std::string(home ? home : ".") + "/simplat/guest-faults.json");
  if (!in) return out;
  try {
    auto json = nlohmann::json::parse(in);
    auto list = [&](const char* key, std::set<std::string>& into) {
      if (json.contains(key) && json[key].is_array())
        for (const auto& name : json[key])
          if (name.is_string()) into.insert(name.get<std::string>());
    };
    list("missing_frameworks", out.frameworks);
    list("missing_classes", out.classes);
    list("missing_selectors", out.selectors);
    list("missing_symbols", out.symbols);
  } catch (const std::exception&) {
  }
  return out;
}

const Method* method(const std::string& className, const std::string& selector, bool classMethod) {
  auto found = classes().find(className);
  if (found == classes().end()) return nullptr;
  auto current = faults();
  if (current.frameworks.contains(found->second.framework) || current.classes.contains(className)) return nullptr;
  if (current.selectors.contains((classMethod ? "+[" : "-[") + className + " " + selector + "]")) return nullptr;
  for (const auto& m : found->second.methods)
    if (m.selector == selector && m.classMethod == classMethod) return &m;
  return nullptr;
}

}  // namespace

bool openFramework(const std::string& path) {
  bool known = path == axRuntimePath || path == automationSupportPath || path == utilitiesPath ||
               path == translationPath || path == runningBoardPath || path == libAccessibilityPath;
  return known && !faults().frameworks.contains(path);
}

bool hasClass(const std::string& name) {
  auto found = classes().find(name);
  if (found == classes().end()) return false;
  auto current = faults();
  return !current.frameworks.contains(found->second.framework) && !current.classes.contains(name);
}

bool respondsTo(const std::string& className, const std::string& selector, bool classMethod) {
  return method(className, selector, classMethod) != nullptr;
}

std::optional<std::string> typeEncoding(const std::string& className, const std::string& selector, bool classMethod) {
  auto m = method(className, selector, classMethod);
  return m ? std::optional(m->encoding) : std::nullopt;
}

bool hasSymbol(const std::string& name) {
  auto found = symbols().find(name);
  if (found == symbols().end()) return false;
  auto current = faults();
  return !current.frameworks.contains(found->second) && !current.symbols.contains(name);
}

}  // namespace VenmoorPlatform::AXRegistry

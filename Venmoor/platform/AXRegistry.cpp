/*
 * Keeps two fixed tables, one of Objective-C classes with their method encodings and one of C
 * symbols, each entry tied to the path of the framework that holds it. The tables go out through
 * modules() and classes(), which reshape them into rows a registry can take. The yes-or-no queries
 * go the other way and ask the shared FrameworkRegistry, so their answers follow its state and not
 * the tables. Only hasSymbol needs both: the table gives the path to open, the registry says
 * whether the name is there.
 */
#include "Venmoor/platform/AXRegistry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace VenmoorPlatform::AXRegistry {

namespace {

// The selector is stored without a sign; classMethod supplies the "+" or "-" when a key is built.
// The encoding is the Objective-C runtime's form: return type, argument bytes, then each argument
// with its offset. In "@20@0:8i16" an object is returned, self sits at 0, the selector at 8 and a
// 4-byte int at 16, which makes 20.
struct Method {
  std::string selector;
  bool classMethod;
  std::string encoding;
};

// There is no superclass field, so a method counts only for the class it is listed under. The
// framework pointer is not owned and must stay valid as long as the static table does.
struct Class {
  const char* framework;
  std::vector<Method> methods;
};

// Built once, on the first call, and never changed after, so references into it stay valid. A
// class name entered twice would keep its first entry and silently drop the second.
const std::map<std::string, Class>& classTable() {
  static const std::map<std::string, Class> table{
      {"AXElement",
       {axRuntimePath, {{"elementWithAXUIElement:", true, "@24@0:8^{__AXUIElement=}16"}, {"press", false, "B16@0:8"}}}},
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
       {automationSupportPath,
        {{"allDisplayIDs", true, "@16@0:8"}, {"uniqueIDForDisplayWithID:", true, "@20@0:8I16"}}}},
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

// Maps each symbol to the one framework path that hasSymbol will open for it. A path used here
// must also be in the list modules() seeds, or its module comes out without its path set.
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

}  // namespace

// The handle is only tested for null and not kept; hasSymbol opens the framework again for itself.
bool openFramework(const std::string& path) { return FrameworkRegistry::shared().open(path, 2) != nullptr; }

bool hasClass(const std::string& name) { return FrameworkRegistry::shared().classNamed(name) != nullptr; }

// The signed key must match the ones classes() builds: "sharedInstance" with classMethod true
// becomes "+sharedInstance". The parentheses matter, since without them the true branch would
// yield just "+" and lose the selector.
bool respondsTo(const std::string& className, const std::string& selector, bool classMethod) {
  return FrameworkRegistry::shared().respondsTo(className, (classMethod ? "+" : "-") + selector);
}

// Uses the same signed key as respondsTo and passes the registry's answer on unchanged, without
// falling back to the table.
std::optional<std::string> typeEncoding(const std::string& className, const std::string& selector, bool classMethod) {
  return FrameworkRegistry::shared().typeEncoding(className, (classMethod ? "+" : "-") + selector);
}

// A name missing from symbols() is answered false before the registry is touched, so a new symbol
// has to be added to the table first.
bool hasSymbol(const std::string& name) {
  auto found = symbols().find(name);
  if (found == symbols().end()) return false;
  auto& registry = FrameworkRegistry::shared();
  auto handle = registry.open(found->second, 2);
  // The handle is tested first, so a framework that did not open gives false without a symbol
  // lookup on null.
  bool present = handle && registry.symbol(handle, name);
  // The result is dropped on purpose; the answer was already settled above.
  registry.lastError();
  return present;
}

std::vector<FrameworkModule> modules() {
  // Seeding every path first gives a module even to frameworks with no entry in symbols(), such as
  // translationPath and runningBoardPath, which only contribute classes.
  std::map<std::string, FrameworkModule> byPath;
  for (auto path :
       {axRuntimePath, automationSupportPath, utilitiesPath, translationPath, runningBoardPath, libAccessibilityPath})
    byPath[path].path = path;
  // The functions themselves live in AXFrameworks; the registry only tells
  // which of them the device has.
  static int present = 0;
  // Every symbol shares this one address, so it can mark presence but must not be called or used
  // to tell symbols apart. The variable is static so that the pointer outlives this call.
  for (const auto& [name, path] : symbols()) byPath[path].symbols[name] = &present;
  // Modules leave in path order, the order of the map; moving them out is fine because the map is
  // local.
  std::vector<FrameworkModule> out;
  for (auto& [path, module] : byPath) out.push_back(std::move(module));
  return out;
}

// Rows come out in class name order, each built afresh, so a caller may change them without
// touching the table.
std::vector<ClassDescription> classes() {
  std::vector<ClassDescription> out;
  for (const auto& [name, description] : classTable()) {
    ClassDescription row{name, description.framework, {}};
    // For AXSettings this stores "+sharedInstance" with "@16@0:8". The sign keeps a class method
    // and an instance method of the same selector apart; a true duplicate would overwrite the
    // earlier encoding.
    for (const auto& m : description.methods) row.methods[(m.classMethod ? "+" : "-") + m.selector] = m.encoding;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace VenmoorPlatform::AXRegistry

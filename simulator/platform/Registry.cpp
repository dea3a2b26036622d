/*
 * Answers whether frameworks, classes, selectors and symbols exist, as a dynamic loader would,
 * from a fixed table and the current World. A class exists only once loadBundle() has recorded its
 * framework in loaded_, and the World still has to list that framework and name no fault against
 * it or the class. respondsTo() and bundlePathForClass() build on classExists(), so they too find
 * nothing until the bundle is loaded. lock_ is held just around uses of loaded_.
 */
#include "platform/Registry.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace simplat {

namespace {

struct ClassEntry {
  std::string framework;
  // Selectors carry a leading + for class methods and - for instance methods, and lookups must
  // include it.
  std::set<std::string> selectors;
};

const std::map<std::string, ClassEntry>& classTable() {
  static const std::map<std::string, ClassEntry> table{
      {"SimServiceContext",
       {"CoreSimulator",
        {"+sharedServiceContextForDeveloperDir:error:", "-defaultDeviceSetWithError:", "-deviceSetWithPath:error:",
         "-supportedDeviceTypes", "-supportedRuntimes"}}},
      {"SimDeviceSet", {"CoreSimulator", {"+defaultSetPath", "+defaultSet", "-setPath", "-notificationManager"}}},
      {"SimDevice",
       {"CoreSimulator",
        {"-bootAsyncWithOptions:completionQueue:completionHandler:", "-bootStatus",
         "-sendPushNotificationForBundleID:jsonPayload:error:", "-setPrivacyAccessForService:bundleID:granted:error:",
         "-resetPrivacyAccessForService:bundleID:error:", "-darwinNotificationGetState:name:error:",
         "-observeDarwinNotification:onQueue:handler:completionHandler:",
         "-sendAccessibilityRequestAsync:completionQueue:completionHandler:"}}},
      {"SimDeviceType", {"CoreSimulator", {}}},
      {"SimRuntime", {"CoreSimulator", {"-supportsDeviceType:"}}},
      {"SimDeviceBootInfo", {"CoreSimulator", {}}},
      {"SimDeviceNotificationManager",
       {"CoreSimulator", {"-registerNotificationHandlerOnQueue:handler:", "-unregisterNotificationHandler:error:"}}},
      {"AXPTranslationObject", {"AccessibilityPlatformTranslation", {}}},
      {"SimulatorKit.SimDeviceLegacyHIDClient",
       {"SimulatorKit", {"-initWithDevice:error:", "-sendWithMessage:freeWhenDone:completionQueue:completion:"}}},
  };
  return table;
}

}  // namespace

std::shared_ptr<Registry> Registry::shared() {
  // The static initializer runs once even under concurrent first calls, so the tool paths are
  // installed before any caller holds the shared registry.
  static std::shared_ptr<Registry> registry = [] {
    auto paths = QZControlCore::ToolPaths::current();
    paths.xcodeSelectLink = World::current().xcodeSelectLink();
    QZControlCore::ToolPaths::install(paths);
    return std::make_shared<Registry>();
  }();
  return registry;
}

std::string Registry::frameworkHostPath(const std::string& frameworkName) const {
  auto path = frameworkPlatformPath(frameworkName);
  return path ? World::current().hostPath(*path) : std::string();
}

std::optional<std::string> Registry::frameworkOfClass(const std::string& className) const {
  auto found = classTable().find(className);
  if (found == classTable().end()) return std::nullopt;
  return found->second.framework;
}

bool Registry::frameworkAvailable(const std::string& frameworkName) const {
  auto world = World::current();
  try {
    auto present = world.platform().frameworks;
    if (std::find(present.begin(), present.end(), frameworkName) == present.end()) return false;
  } catch (const std::exception&) {
    // A World whose platform cannot be read counts as having no frameworks.
    return false;
  }
  return !world.faults().missingFrameworks.contains(frameworkName);
}

bool Registry::classExists(const std::string& className) {
  auto framework = frameworkOfClass(className);
  if (!framework) return false;
  {
    // The lock is dropped before the World is consulted, so it covers just the set lookup.
    std::lock_guard guard(lock_);
    if (!loaded_.contains(*framework)) return false;
  }
  return frameworkAvailable(*framework) && !World::current().faults().missingClasses.contains(className);
}

std::optional<std::string> Registry::bundlePathForClass(const std::string& className) {
  if (!classExists(className)) return std::nullopt;
  return frameworkHostPath(*frameworkOfClass(className));
}

bool Registry::bundleExists(const std::string& path) {
  for (const auto& [name, entry] : classTable()) {
    // Paths are compared as text after dot segments are folded, so /a/./b equals /a/b, but
    // symbolic links are not followed. Classes of one framework share a path, which makes the
    // first match decisive.
    if (std::filesystem::path(frameworkHostPath(entry.framework)).lexically_normal() ==
        std::filesystem::path(path).lexically_normal()) {
      return frameworkAvailable(entry.framework);
    }
  }
  return false;
}

void Registry::loadBundle(const std::string& path) {
  for (const auto& [name, entry] : classTable()) {
    if (std::filesystem::path(frameworkHostPath(entry.framework)).lexically_normal() ==
            std::filesystem::path(path).lexically_normal() &&
        frameworkAvailable(entry.framework)) {
      std::lock_guard guard(lock_);
      // Loading is per framework: one call serves all of its classes in the table, and repeating
      // it changes nothing.
      loaded_.insert(entry.framework);
      return;
    }
  }
  throw QZControlCore::DynamicLoaderError("The bundle at " + path + " cannot be loaded");
}

std::string Registry::userName() {
  try {
    return World::current().platform().user;
  } catch (const std::exception&) {
    return "";
  }
}

bool Registry::respondsTo(const std::string& className, const std::string& selector) {
  if (!classExists(className)) return false;
  // at() cannot throw after classExists(), and a class listed with no selectors, such as
  // SimDeviceType, responds to none.
  const auto& selectors = classTable().at(className).selectors;
  // Faults are keyed by class and selector with a space between, as in "SimDevice -bootStatus".
  return selectors.contains(selector) &&
         !World::current().faults().missingSelectors.contains(className + " " + selector);
}

bool Registry::symbolExists(const std::string& symbol) {
  // Symbols have no table, so any name exists unless a fault lists it.
  return !World::current().faults().missingSymbols.contains(symbol);
}

}  // namespace simplat

/*
 * Answers framework, symbol, class and selector lookups from the catalogue, minus whatever the
 * device's faults remove. A class is found only after open has succeeded for its framework, so
 * open comes first; symbol needs the handle that open returned. Each lookup reads the faults
 * afresh before taking the lock, which guards the set of loaded paths. Failures of open and symbol
 * leave a message for lastError, while class and selector lookups just return nothing.
 */
#include "Venmoor/platform/Frameworks.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/DeviceRecord.hpp"

namespace VenmoorPlatform {

namespace {
// One slot per thread, shared by all registries; a later failure overwrites it and a success
// leaves it in place.
thread_local std::optional<std::string> lastFailure;

std::string hex(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}
}  // namespace

GuestFaults guestFaults() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  // HOME is the data directory inside the device's own, so /d/data gives the device directory /d.
  auto device = simplat::DeviceDirectory(std::filesystem::path(home).parent_path().string()).faults();
  // Filled by position, so the order must match the fields of GuestFaults; two swapped sets would
  // still compile.
  return {device.guestMissingFrameworks, device.guestMissingClasses, device.guestMissingSelectors,
          device.guestMissingSymbols,    device.guestNoThreads,      device.guestNilAnswers,
          device.guestAXErrors,          device.guestRaises};
}

FrameworkRegistry& FrameworkRegistry::shared() {
  static FrameworkRegistry registry(frameworkCatalogue(), classCatalogue());
  return registry;
}

FrameworkRegistry::FrameworkRegistry(std::vector<FrameworkModule> modules, std::vector<ClassDescription> classes)
    : modules_(std::move(modules)), classes_(std::move(classes)) {}

bool FrameworkRegistry::available(const FrameworkModule& module, const GuestFaults& faults) const {
  return !faults.frameworks.contains(module.path);
}

void* FrameworkRegistry::open(const std::string& path, int mode) {
  auto faults = guestFaults();
  std::lock_guard guard(lock_);
  for (auto& module : modules_) {
    if (module.path != path || !available(module, faults)) continue;
    loaded_.insert(path);
    // The handle is the element's address, which stays valid because modules_ is not changed after
    // construction.
    return &module;
  }
  lastFailure = "dlopen(" + path + ", " + std::to_string(mode) + "): image not found";
  return nullptr;
}

void* FrameworkRegistry::symbol(void* handle, const std::string& name) {
  auto faults = guestFaults();
  std::lock_guard guard(lock_);
  for (auto& module : modules_) {
    if (&module != handle) continue;
    auto found = module.symbols.find(name);
    if (found != module.symbols.end() && !faults.symbols.contains(name) && available(module, faults))
      return found->second;
  }
  lastFailure = "dlsym(" + hex(handle) + ", " + name + "): symbol not found";
  return nullptr;
}

std::optional<std::string> FrameworkRegistry::lastError() { return std::exchange(lastFailure, std::nullopt); }

// Callers hold lock_, which std::mutex does not let one thread take twice.
const ClassDescription* FrameworkRegistry::findClass(const std::string& name, const GuestFaults& faults) {
  if (faults.classes.contains(name)) return nullptr;
  for (const auto& description : classes_) {
    if (description.name != name) continue;
    // A fault set after loading hides the class too, although its path stays in loaded_.
    if (!loaded_.contains(description.frameworkPath) || faults.frameworks.contains(description.frameworkPath))
      return nullptr;
    return &description;
  }
  return nullptr;
}

const ClassDescription* FrameworkRegistry::classNamed(const std::string& name) {
  auto faults = guestFaults();
  std::lock_guard guard(lock_);
  return findClass(name, faults);
}

std::optional<std::string> FrameworkRegistry::typeEncoding(const std::string& className, const std::string& method) {
  auto faults = guestFaults();
  std::lock_guard guard(lock_);
  const auto* description = findClass(className, faults);
  if (!description) return std::nullopt;
  // The sign is dropped for the fault check only: -count is looked up in the faults as count, but
  // in methods as -count. The method must not be empty, or substr throws.
  auto selector = method.substr(1);
  if (faults.selectors.contains(selector) || faults.selectors.contains(className + "." + selector)) return std::nullopt;
  auto found = description->methods.find(method);
  if (found == description->methods.end()) return std::nullopt;
  return found->second;
}

bool FrameworkRegistry::respondsTo(const std::string& className, const std::string& method) {
  return typeEncoding(className, method).has_value();
}

}  // namespace VenmoorPlatform

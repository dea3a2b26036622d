// The simulated device's frameworks and classes, one row per framework.
// Each simulated framework contributes its module (path and symbols) and
// its classes here.
#include "Venmoor/platform/AXRegistry.hpp"
#include "Venmoor/platform/Frameworks.hpp"

namespace VenmoorPlatform {

std::vector<FrameworkModule> frameworkCatalogue() {
  std::vector<FrameworkModule> out;
  for (auto& module : AXRegistry::modules()) out.push_back(std::move(module));
  return out;
}

std::vector<ClassDescription> classCatalogue() {
  std::vector<ClassDescription> out;
  for (auto& description : AXRegistry::classes()) out.push_back(std::move(description));
  return out;
}

}  // namespace VenmoorPlatform

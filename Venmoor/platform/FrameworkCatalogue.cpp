// The simulated device's frameworks and classes, one row per framework.
// Each simulated framework contributes its module (path and symbols) and
// its classes here.
#include "Venmoor/platform/Frameworks.hpp"

namespace VenmoorPlatform {

std::vector<FrameworkModule> frameworkCatalogue() { return {}; }

std::vector<ClassDescription> classCatalogue() { return {}; }

}  // namespace VenmoorPlatform

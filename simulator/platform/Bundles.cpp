#include "platform/Bundles.hpp"

#include "platform/World.hpp"

namespace simplat {

std::optional<std::string> bundleInfoValue(const std::string& platformPath, const std::string& key) {
  if (key == "CFBundleVersion" && platformPath == frameworkPlatformPath("CoreSimulator")) {
    auto world = World::current();
    try {
      if (world.faults().missingFrameworks.contains("CoreSimulator")) return std::nullopt;
      auto version = world.platform().coreSimulatorVersion;
      if (version.empty()) return std::nullopt;
      return version;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (platformPath != "/Library/Developer/PrivateFrameworks/CoreDevice.framework" || key != "CFBundleVersion") {
    return std::nullopt;
  }
  auto world = World::current();
  try {
    if (world.faults().missingFrameworks.contains("CoreDevice")) return std::nullopt;
    return world.platform().coreDeviceVersion;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace simplat

#include "platform/Bundles.hpp"

#include "platform/World.hpp"

namespace simplat {

std::optional<std::string> bundleInfoValue(const std::string& platformPath, const std::string& key) {
  if (key != "CFBundleVersion") return std::nullopt;
  auto world = World::current();
  constexpr const char* coreSimulator = "/Library/Developer/PrivateFrameworks/CoreSimulator.framework";
  if (platformPath == coreSimulator || platformPath == world.hostPath(coreSimulator)) {
    try {
      if (world.faults().missingFrameworks.contains("CoreSimulator")) return std::nullopt;
      return world.platform().coreSimulatorVersion;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (platformPath != "/Library/Developer/PrivateFrameworks/CoreDevice.framework") return std::nullopt;
  try {
    if (world.faults().missingFrameworks.contains("CoreDevice")) return std::nullopt;
    return world.platform().coreDeviceVersion;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace simplat

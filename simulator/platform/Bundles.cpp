/*
 * Answers CFBundleVersion lookups for two frameworks from the world's platform settings; other
 * keys and paths give nothing. A framework listed as missing by fault, or an exception while the
 * settings are read, also gives nothing instead of an error.
 */
#include "platform/Bundles.hpp"

#include "platform/World.hpp"

namespace simplat {

std::optional<std::string> bundleInfoValue(const std::string& platformPath, const std::string& key) {
  if (key != "CFBundleVersion") return std::nullopt;
  auto world = World::current();
  const auto coreSimulator = frameworkPlatformPath("CoreSimulator");
  // An empty optional equals no path, and testing it first keeps the host-path comparison from
  // dereferencing it.
  if (platformPath == coreSimulator || (coreSimulator && platformPath == world.hostPath(*coreSimulator))) {
    try {
      if (world.faults().missingFrameworks.contains("CoreSimulator")) return std::nullopt;
      auto version = world.platform().coreSimulatorVersion;
      if (version.empty()) return std::nullopt;
      return version;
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

// Bundles opened by path and their info-dictionary values. The simulated
// host has two such bundles that callers read: the CoreDevice framework,
// whose CFBundleVersion is platform.json's "core_device_version" (absent,
// or the framework missing by fault, means the bundle cannot be opened),
// and CoreSimulator (by its platform or host path), whose CFBundleVersion
// is "core_simulator_version" (an empty text reads as a missing key).
#pragma once

#include <optional>
#include <string>

namespace simplat {

/// The string value under `key` of the bundle at the platform path, or nothing.
std::optional<std::string> bundleInfoValue(const std::string& platformPath, const std::string& key);

}  // namespace simplat

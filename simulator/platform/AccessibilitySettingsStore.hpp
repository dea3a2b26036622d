// The device's accessibility display settings:
// data/simplat/platform/accessibility.json, one JSON object from a setting
// name ("reduce-motion", "reduce-transparency", "button-shapes",
// "voiceover", "increase-contrast") to a Bool; a setting never written reads
// as off. The guest's device-setting reads and writes and the host's
// CoreSimulator contrast call share it (updates under an flock, written
// through a temporary sibling and rename).
#pragma once

#include <map>
#include <string>

namespace simplat::AccessibilitySettingsStore {

/// <dataPath>/simplat/platform/accessibility.json
std::string path(const std::string& dataPath);
/// Every setting written so far. A corrupt store throws std::runtime_error.
std::map<std::string, bool> read(const std::string& dataPath);
/// The setting's state; false when never written.
bool enabled(const std::string& dataPath, const std::string& setting);
void set(const std::string& dataPath, const std::string& setting, bool enabled);

}  // namespace simplat::AccessibilitySettingsStore

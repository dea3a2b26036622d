// The device's accessibility display settings:
// data/simplat/platform/accessibility.json, one JSON object of Bools keyed by
// the guest's setting names (the file the guest's accessibility settings
// read and change): "reduceMotion", "enhanceBackgroundContrast" (Reduce
// Transparency), "buttonShapes", "voiceOver" and "darkenSystemColors"
// (Increase Contrast). Callers here name the settings as the host does
// ("reduce-motion", "reduce-transparency", "button-shapes", "voiceover",
// "increase-contrast"); a setting never written reads as off. Updates take
// an flock on "<file>.lock" and write through a temporary sibling and
// rename, keeping the keys they do not change.
#pragma once

#include <map>
#include <string>

namespace simplat::AccessibilitySettingsStore {

/// <dataPath>/simplat/platform/accessibility.json
std::string path(const std::string& dataPath);
/// Every setting written so far, by the guest's keys. A corrupt store throws
/// std::runtime_error.
std::map<std::string, bool> read(const std::string& dataPath);
/// The setting's state; false when never written.
bool enabled(const std::string& dataPath, const std::string& setting);
void set(const std::string& dataPath, const std::string& setting, bool enabled);

}  // namespace simplat::AccessibilitySettingsStore

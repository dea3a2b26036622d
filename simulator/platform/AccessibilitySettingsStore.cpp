/*
 * Translates host setting names into the guest's keys and keeps their on/off states in one JSON
 * file through JSONStore. Lookups and writes pass the name through the same key mapping, so a
 * value stored under either form of a name is found under both. No state is held here: each lookup
 * goes back to the store.
 */
#include "platform/AccessibilitySettingsStore.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/JSONStore.hpp"

namespace simplat::AccessibilitySettingsStore {

namespace {

constexpr const char* what = "accessibility settings store";

/// The guest's key of a host setting name; other names are kept as given.
std::string keyOf(const std::string& setting) {
  static const std::map<std::string, std::string> keys{{"reduce-motion", "reduceMotion"},
                                                       {"reduce-transparency", "enhanceBackgroundContrast"},
                                                       {"button-shapes", "buttonShapes"},
                                                       {"voiceover", "voiceOver"},
                                                       {"increase-contrast", "darkenSystemColors"}};
  // "button-shapes" becomes "buttonShapes", while "buttonShapes" itself misses the table and comes
  // back unchanged.
  auto found = keys.find(setting);
  return found == keys.end() ? setting : found->second;
}

}  // namespace

std::string path(const std::string& dataPath) { return dataPath + "/simplat/platform/accessibility.json"; }

std::map<std::string, bool> read(const std::string& dataPath) {
  auto file = path(dataPath);
  std::map<std::string, bool> settings;
  auto json = JSONStore::read(file, what);
  for (const auto& [name, value] : json.items()) {
    // A single value of another type fails the whole read, so enabled() throws too, even when it
    // was asked about a different setting.
    if (!value.is_boolean())
      throw std::runtime_error(std::string(what) + " " + file + " holds a setting that is no Bool");
    settings[name] = value.get<bool>();
  }
  return settings;
}

bool enabled(const std::string& dataPath, const std::string& setting) {
  auto settings = read(dataPath);
  auto found = settings.find(keyOf(setting));
  return found != settings.end() && found->second;
}

void set(const std::string& dataPath, const std::string& setting, bool enabled) {
  JSONStore::update(path(dataPath), what, [&](nlohmann::json& json) { json[keyOf(setting)] = enabled; });
}

}  // namespace simplat::AccessibilitySettingsStore

/*
 * Keeps six Boolean accessibility switches in one JSON file. Reading turns the parsed document
 * into a Settings value, or all-false defaults when nothing loads, and takes no lock here.
 * Changing runs read, edit and write as one cycle under a file lock, so that concurrent updaters
 * do not overwrite each other's changes.
 */
#include "Venmoor/platform/AXSettingsStore.hpp"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"
#include "platform/JSONStore.hpp"

namespace VenmoorPlatform {

namespace fs = std::filesystem;

AXSettingsStore AXSettingsStore::current() {
  const char* home = std::getenv("HOME");
  return AXSettingsStore(std::string(home ? home : ".") + "/simplat/platform/accessibility.json");
}

namespace {

// A missing key and a value of another type both give false, so a 1 or a "true" string turns
// nothing on. Testing the type first keeps get<bool>() from throwing.
bool flag(const nlohmann::json& json, const char* key) {
  auto found = json.find(key);
  return found != json.end() && found->is_boolean() && found->get<bool>();
}

AXSettingsStore::Settings settingsOf(const nlohmann::json& json) {
  AXSettingsStore::Settings settings;
  settings.automationEnabled = flag(json, "automationEnabled");
  settings.reduceMotion = flag(json, "reduceMotion");
  settings.enhanceBackgroundContrast = flag(json, "enhanceBackgroundContrast");
  settings.buttonShapes = flag(json, "buttonShapes");
  settings.voiceOver = flag(json, "voiceOver");
  settings.darkenSystemColors = flag(json, "darkenSystemColors");
  return settings;
}

}  // namespace

AXSettingsStore::Settings AXSettingsStore::read() const {
  std::string ignored;
  auto json = simplat::JSONStore::load(file_, ignored);
  return json ? settingsOf(*json) : Settings{};
}

void AXSettingsStore::update(const std::function<void(Settings&)>& edit) const {
  fs::create_directories(fs::path(file_).parent_path());
  // Needs the directory made above. The lock is on a sibling because the write replaces the data
  // file itself.
  simplat::FileLock lock(file_ + ".lock");
  // The whole document is kept for the write, so unknown keys survive.
  auto json = simplat::JSONStore::read(file_, "The accessibility settings");
  auto settings = settingsOf(json);
  edit(settings);
  json["automationEnabled"] = settings.automationEnabled;
  json["reduceMotion"] = settings.reduceMotion;
  json["enhanceBackgroundContrast"] = settings.enhanceBackgroundContrast;
  json["buttonShapes"] = settings.buttonShapes;
  json["voiceOver"] = settings.voiceOver;
  json["darkenSystemColors"] = settings.darkenSystemColors;
  simplat::writeAtomically(file_, json.dump(1), {.mode = 0666});
}

}  // namespace VenmoorPlatform

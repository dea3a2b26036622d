#include "Venmoor/platform/AXSettingsStore.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace VenmoorPlatform {

namespace fs = std::filesystem;

AXSettingsStore AXSettingsStore::current() {
  const char* home = std::getenv("HOME");
  return AXSettingsStore(std::string(home ? home : ".") + "/simplat/platform/accessibility.json");
}

namespace {

// The file's object: empty when there is no file, nothing when it cannot be
// read or holds no object.
std::optional<nlohmann::json> load(const std::string& file, std::string& error) {
  bool missing = false;
  auto text = simplat::readStoreFile(file, missing, error);
  if (missing) return nlohmann::json::object();
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  return json;
}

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
  std::string error;
  auto json = load(file_, error);
  return json ? settingsOf(*json) : Settings{};
}

void AXSettingsStore::update(const std::function<void(Settings&)>& edit) const {
  fs::create_directories(fs::path(file_).parent_path());
  simplat::FileLock lock(file_ + ".lock");
  std::string error;
  auto json = load(file_, error);
  if (!json) throw std::runtime_error("The accessibility settings " + file_ + " cannot be read: " + error);
  auto settings = settingsOf(*json);
  edit(settings);
  (*json)["automationEnabled"] = settings.automationEnabled;
  (*json)["reduceMotion"] = settings.reduceMotion;
  (*json)["enhanceBackgroundContrast"] = settings.enhanceBackgroundContrast;
  (*json)["buttonShapes"] = settings.buttonShapes;
  (*json)["voiceOver"] = settings.voiceOver;
  (*json)["darkenSystemColors"] = settings.darkenSystemColors;
  simplat::writeAtomically(file_, json->dump(1), {.mode = 0666});
}

}  // namespace VenmoorPlatform

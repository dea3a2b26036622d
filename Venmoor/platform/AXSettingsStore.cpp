#include "Venmoor/platform/AXSettingsStore.hpp"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace VenmoorPlatform {

namespace fs = std::filesystem;

AXSettingsStore AXSettingsStore::current() {
  const char* home = std::getenv("HOME");
  return AXSettingsStore(std::string(home ? home : ".") + "/simplat/platform/accessibility.json");
}

AXSettingsStore::Settings AXSettingsStore::read() const {
  Settings settings;
  auto text = simplat::readFile(file_);
  if (!text) return settings;
  try {
    auto json = nlohmann::json::parse(*text);
    settings.automationEnabled = json.value("automationEnabled", false);
    settings.reduceMotion = json.value("reduceMotion", false);
    settings.enhanceBackgroundContrast = json.value("enhanceBackgroundContrast", false);
    settings.buttonShapes = json.value("buttonShapes", false);
    settings.voiceOver = json.value("voiceOver", false);
    settings.darkenSystemColors = json.value("darkenSystemColors", false);
  } catch (const std::exception&) {}
  return settings;
}

void AXSettingsStore::update(const std::function<void(Settings&)>& edit) const {
  fs::create_directories(fs::path(file_).parent_path());
  simplat::FileLock lock(file_ + ".lock");
  auto settings = read();
  edit(settings);
  nlohmann::json json{{"automationEnabled", settings.automationEnabled},
                      {"reduceMotion", settings.reduceMotion},
                      {"enhanceBackgroundContrast", settings.enhanceBackgroundContrast},
                      {"buttonShapes", settings.buttonShapes},
                      {"voiceOver", settings.voiceOver},
                      {"darkenSystemColors", settings.darkenSystemColors}};
  simplat::writeAtomically(file_, json.dump(1), {.mode = 0666});
}

}  // namespace VenmoorPlatform

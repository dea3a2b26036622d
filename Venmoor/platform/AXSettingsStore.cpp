#include "Venmoor/platform/AXSettingsStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace VenmoorPlatform {

namespace fs = std::filesystem;

AXSettingsStore AXSettingsStore::current() {
  const char* home = std::getenv("HOME");
  return AXSettingsStore(std::string(home ? home : ".") + "/simplat/platform/accessibility.json");
}

AXSettingsStore::Settings AXSettingsStore::read() const {
  Settings settings;
  std::ifstream in(file_);
  if (!in) return settings;
  try {
    auto json = nlohmann::json::parse(in);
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
  auto lockPath = file_ + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) throw std::system_error(errno, std::generic_category(), "open " + lockPath);
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  auto settings = read();
  edit(settings);
  nlohmann::json json{{"automationEnabled", settings.automationEnabled},
                      {"reduceMotion", settings.reduceMotion},
                      {"enhanceBackgroundContrast", settings.enhanceBackgroundContrast},
                      {"buttonShapes", settings.buttonShapes},
                      {"voiceOver", settings.voiceOver},
                      {"darkenSystemColors", settings.darkenSystemColors}};
  auto temporary = file_ + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json.dump(1);
  }
  std::error_code error;
  fs::rename(temporary, file_, error);
  ::close(lock);
  if (error) throw std::system_error(error, "rename " + file_);
}

}  // namespace VenmoorPlatform

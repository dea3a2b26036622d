// The device's accessibility settings store, data/simplat/platform/
// accessibility.json under HOME: the automation switch and the device
// settings that AXSettings and libAccessibility read and change. Changes are
// made under the store's flock and written through a temporary sibling.
#pragma once

#include <functional>
#include <string>

namespace VenmoorPlatform {

class AXSettingsStore {
 public:
  struct Settings {
    bool automationEnabled = false;
    bool reduceMotion = false;
    bool enhanceBackgroundContrast = false;
    bool buttonShapes = false;
    bool voiceOver = false;
    bool darkenSystemColors = false;
  };

  explicit AXSettingsStore(std::string file) : file_(std::move(file)) {}
  /// The store of the device this process runs in (found from HOME).
  static AXSettingsStore current();

  /// Defaults when the file is missing or unreadable.
  Settings read() const;
  /// Reads, edits and writes under the lock, keeping keys it does not know;
  /// throws std::runtime_error (the file left as it was) when the file
  /// exists but cannot be read as a JSON object.
  void update(const std::function<void(Settings&)>& edit) const;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

}  // namespace VenmoorPlatform

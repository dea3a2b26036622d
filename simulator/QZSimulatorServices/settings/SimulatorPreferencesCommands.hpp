// SimulatorPreferencesCommands: applies the curated settings of
// SimulatorSettings.hpp to one simulator and reads them back, each through
// the mechanism the simulator offers for it: a CoreSimulator device call
// (contrast, appearance, text size, hardware keyboard), a preference write
// with the runtime's `defaults` (autofill, locale, plain preferences), a
// Darwin notification state set and posted (slow animations), or a device
// setting request to a one-shot guest with a read-back check (the
// accessibility switches). A value made anew on each use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QZSimulatorControl/notify/LatestValueStream.hpp"
#include "QZSimulatorServices/settings/SimulatorSettings.hpp"
#include "QZSimulatorServices/settings/SimulatorSettingsPublisher.hpp"

namespace QZSimulatorControl {
class Simulator;
}

namespace QZSimulatorServices {

class SimulatorPreferencesError : public QZSimulatorControl::SimulatorControlError {
 public:
  enum class Kind {
    settingNotPreferenceBacked,
    accessibilitySettingsReadbackMismatch,
    unexpectedAppearance,
    unexpectedContentSizeCategory,
    unexpectedIncreaseContrastMode
  };
  static SimulatorPreferencesError settingNotPreferenceBacked(const std::string& setting);
  static SimulatorPreferencesError accessibilitySettingsReadbackMismatch(const std::string& setting, bool expected,
                                                                         bool actual);
  static SimulatorPreferencesError unexpectedAppearance(long long value);
  static SimulatorPreferencesError unexpectedContentSizeCategory(long long value);
  static SimulatorPreferencesError unexpectedIncreaseContrastMode(long long value);
  Kind kind() const { return kind_; }

 private:
  SimulatorPreferencesError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorPreferencesCommands {
 public:
  /// Runs one step of a setting that waits on the device: what it waits
  /// for, and the step. Without one the step just runs.
  using DeviceStep = std::function<void(const std::string& waitsFor, const std::function<void()>& step)>;

  explicit SimulatorPreferencesCommands(std::shared_ptr<QZSimulatorControl::Simulator> simulator,
                                        DeviceStep deviceStep = nullptr)
      : simulator_(std::move(simulator)), deviceStep_(std::move(deviceStep)) {}

  static constexpr const char* slowAnimationsNotification = "com.apple.UIKit.SimulatorSlowMotionAnimationState";
  static constexpr const char* appearanceNotification = "com.apple.UIKit.SystemUIServiceUserInterfaceStyleNotification";
  static constexpr const char* contentSizeNotification = "ApplePreferredContentSizeCategoryChangedNotification";

  /// Writes one setting; only the accessibility switches are read back.
  void apply(const SimulatorSetting& setting) const;
  /// A setting as above; a preference through SimulatorDefaults unchanged.
  void apply(const SimulatorSettingResolution& resolution) const;
  /// The preference's value; empty when it is not set.
  std::string currentPreference(const std::string& name, const std::optional<std::string>& domain) const;
  /// A curated setting in the read-back words ("enabled"/"disabled",
  /// appearance and text-size names), or a raw preference value.
  std::optional<std::string> currentSettingValue(const std::string& name,
                                                 const std::optional<std::string>& domain) const;

  /// The accessibility display settings as they change, observed by this
  /// simulator's exclusive persistent guest for as long as the stream is read.
  std::shared_ptr<QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>> settings() const;
  /// The appearance, then every change of it, until the stream is
  /// cancelled or the simulator leaves the booted state. Throws the
  /// subscription's errors.
  std::shared_ptr<QZSimulatorControl::LatestValueStream<SimulatorAppearance>> appearanceChanges() const;

  /// The appearance and text size the device reports now.
  SimulatorAppearance currentAppearance() const;
  SimulatorContentSizeCategory currentContentSizeCategory() const;

 private:
  void setHardwareKeyboardEnabled(bool enabled) const;
  void setAccessibilitySetting(SimulatorSettingKey key, bool enabled) const;
  void setDarwinNotificationState(bool on, const std::string& name) const;
  bool currentIncreaseContrastEnabled() const;
  bool currentAccessibilitySettingEnabled(SimulatorSettingKey key) const;
  void step(const std::string& waitsFor, const std::function<void()>& change) const;

  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
  DeviceStep deviceStep_;
};

}  // namespace QZSimulatorServices

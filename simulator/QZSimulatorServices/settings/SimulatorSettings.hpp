// The vocabulary of the device settings a simulator is set to and read
// from: the eleven curated settings with their names, their typed values,
// the appearance and text-size value sets with their CoreSimulator codes,
// and the resolution of a free name/value pair into a curated setting or a
// plain preference write. Pure values; SimulatorPreferencesCommands (beside
// this file) applies them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorServices {

enum class SimulatorSettingKey {
  hardwareKeyboard,
  slowAnimations,
  increaseContrast,
  reduceMotion,
  reduceTransparency,
  buttonShapes,
  voiceOver,
  autoFillPasswords,
  appearance,
  contentSize,
  locale
};

namespace SimulatorSettingKeys {
/// Every key, in declaration order.
const std::array<SimulatorSettingKey, 11>& allCases();
/// The setting's name as callers write it ("hardware-keyboard" …).
std::string rawValue(SimulatorSettingKey key);
/// Exact, case-sensitive match of a name.
std::optional<SimulatorSettingKey> fromRawValue(const std::string& name);
}  // namespace SimulatorSettingKeys

enum class SimulatorAppearance { light = 1, dark = 2 };

namespace SimulatorAppearances {
std::optional<SimulatorAppearance> fromRawValue(long long code);
std::string argumentName(SimulatorAppearance appearance);
std::optional<SimulatorAppearance> fromArgumentName(const std::string& name);
/// "dark", then "light".
std::vector<std::string> allArgumentNames();
}  // namespace SimulatorAppearances

enum class SimulatorContentSizeCategory {
  extraSmall = 1,
  small,
  medium,
  large,
  extraLarge,
  extraExtraLarge,
  extraExtraExtraLarge,
  accessibilityMedium,
  accessibilityLarge,
  accessibilityExtraLarge,
  accessibilityExtraExtraLarge,
  accessibilityExtraExtraExtraLarge
};

namespace SimulatorContentSizeCategories {
/// Codes 1 to 12; none for any other.
std::optional<SimulatorContentSizeCategory> fromRawValue(long long code);
std::string argumentName(SimulatorContentSizeCategory category);
std::optional<SimulatorContentSizeCategory> fromArgumentName(const std::string& name);
/// The twelve names in code order.
std::vector<std::string> allArgumentNames();
}  // namespace SimulatorContentSizeCategories

/// One curated setting with its value: a Bool switch, an appearance, a text
/// size or a locale identifier (passed on unchecked).
struct SimulatorSetting {
  SimulatorSettingKey key;
  std::variant<bool, SimulatorAppearance, SimulatorContentSizeCategory, std::string> value;
  bool operator==(const SimulatorSetting&) const = default;

  static SimulatorSetting hardwareKeyboard(bool on) { return {SimulatorSettingKey::hardwareKeyboard, on}; }
  static SimulatorSetting reduceMotion(bool on) { return {SimulatorSettingKey::reduceMotion, on}; }
  static SimulatorSetting appearance(SimulatorAppearance a) { return {SimulatorSettingKey::appearance, a}; }
  static SimulatorSetting contentSize(SimulatorContentSizeCategory c) { return {SimulatorSettingKey::contentSize, c}; }
  static SimulatorSetting locale(std::string identifier) {
    return {SimulatorSettingKey::locale, std::move(identifier)};
  }
  /// The switch of a Bool key.
  static SimulatorSetting toggle(SimulatorSettingKey key, bool on) { return {key, on}; }

  /// The eleven names, "hardware-keyboard" first, "locale" last.
  static std::vector<std::string> curatedNames();
};

/// A plain preference write: name, value, optional type ("bool" …) and
/// optional domain (absent: the default domain of SimulatorDefaults).
struct SimulatorPreferenceWrite {
  std::string name, value;
  std::optional<std::string> type, domain;
  bool operator==(const SimulatorPreferenceWrite&) const = default;
};

/// "Invalid <name> value '<value>'. Expected one of: <expected>".
class SimulatorSettingError : public QZSimulatorControl::SimulatorControlError {
 public:
  static SimulatorSettingError invalidValue(std::string name, std::string value, std::string expected);
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  const std::string& expected() const { return expected_; }

 private:
  SimulatorSettingError(std::string name, std::string value, std::string expected);
  std::string name_, value_, expected_;
};

struct SimulatorSettingResolution {
  std::variant<SimulatorSetting, SimulatorPreferenceWrite> value;
  bool operator==(const SimulatorSettingResolution&) const = default;

  /// A curated name gives its setting (type and domain are dropped) or
  /// throws SimulatorSettingError for a value it does not take; any other
  /// name is a preference write, passed through unchecked.
  static SimulatorSettingResolution resolve(const std::string& name, const std::string& value,
                                            const std::optional<std::string>& type = std::nullopt,
                                            const std::optional<std::string>& domain = std::nullopt);
};

}  // namespace QZSimulatorServices

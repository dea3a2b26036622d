/*
 * Holds the name tables of the curated settings and turns free text into typed settings and back.
 * The tables are indexed by enum value, so their order and that of the enums must change together.
 * The resolver looks a name up among the curated keys, parses the value by the kind of key found,
 * and treats an unknown name as a plain preference write. Nothing here touches a device.
 */
#include "QZSimulatorServices/settings/SimulatorSettings.hpp"

#include <fmt/format.h>

namespace QZSimulatorServices {

namespace {

// Entry i names the key with value i: reduceMotion is 3 and finds "reduce-motion". The array size
// and the key list are both fixed at 11, so a new key needs all of them changed.
constexpr std::array<const char*, 11> keyNames{"hardware-keyboard",
                                               "slow-animations",
                                               "increase-contrast",
                                               "reduce-motion",
                                               "reduce-transparency",
                                               "button-shapes",
                                               "voiceover",
                                               "autofill-passwords",
                                               "appearance",
                                               "content-size",
                                               "locale"};

// The categories start at 1 and this table at 0, so category c is entry c - 1: medium is 3 and
// stands at index 2.
constexpr std::array<const char*, 12> sizeNames{"extra-small",
                                                "small",
                                                "medium",
                                                "large",
                                                "extra-large",
                                                "extra-extra-large",
                                                "extra-extra-extra-large",
                                                "accessibility-medium",
                                                "accessibility-large",
                                                "accessibility-extra-large",
                                                "accessibility-extra-extra-large",
                                                "accessibility-extra-extra-extra-large"};

// Relies on declaration order: the bool keys come first, from hardwareKeyboard (0) to
// autoFillPasswords (7), and appearance, contentSize and locale follow. A bool key declared after
// autoFillPasswords would not be seen as a switch.
bool isSwitch(SimulatorSettingKey key) { return key <= SimulatorSettingKey::autoFillPasswords; }

}  // namespace

namespace SimulatorSettingKeys {

const std::array<SimulatorSettingKey, 11>& allCases() {
  // Built once, on first use, by casting 0 to 10; this works because the enum numbers its keys
  // from 0 without gaps.
  static const std::array<SimulatorSettingKey, 11> keys = [] {
    std::array<SimulatorSettingKey, 11> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<SimulatorSettingKey>(i);
    return all;
  }();
  return keys;
}

// The index is not checked, so the key must be one of the declared ones.
std::string rawValue(SimulatorSettingKey key) { return keyNames[static_cast<std::size_t>(key)]; }

std::optional<SimulatorSettingKey> fromRawValue(const std::string& name) {
  // Compares against the names rawValue gives, so the two directions cannot drift apart.
  for (auto key : allCases()) {
    if (rawValue(key) == name) return key;
  }
  return std::nullopt;
}

}  // namespace SimulatorSettingKeys

namespace SimulatorAppearances {

std::optional<SimulatorAppearance> fromRawValue(long long code) {
  // The test comes before the cast, since a cast alone would accept any number.
  if (code == 1 || code == 2) return static_cast<SimulatorAppearance>(code);
  return std::nullopt;
}

std::string argumentName(SimulatorAppearance appearance) {
  return appearance == SimulatorAppearance::light ? "light" : "dark";
}

std::optional<SimulatorAppearance> fromArgumentName(const std::string& name) {
  if (name == "light") return SimulatorAppearance::light;
  if (name == "dark") return SimulatorAppearance::dark;
  return std::nullopt;
}

// This order is also the one shown in the error for a bad appearance value.
std::vector<std::string> allArgumentNames() { return {"dark", "light"}; }

}  // namespace SimulatorAppearances

namespace SimulatorContentSizeCategories {

std::optional<SimulatorContentSizeCategory> fromRawValue(long long code) {
  if (code >= 1 && code <= 12) return static_cast<SimulatorContentSizeCategory>(code);
  return std::nullopt;
}

std::string argumentName(SimulatorContentSizeCategory category) {
  // Takes 1 off the code to reach the table. A category of 0 would wrap to a huge index, so
  // callers pass only declared values.
  return sizeNames[static_cast<std::size_t>(category) - 1];
}

std::optional<SimulatorContentSizeCategory> fromArgumentName(const std::string& name) {
  for (std::size_t i = 0; i < sizeNames.size(); ++i) {
    // Adds the 1 back: "large" is found at index 3 and becomes category 4.
    if (name == sizeNames[i]) return static_cast<SimulatorContentSizeCategory>(i + 1);
  }
  return std::nullopt;
}

std::vector<std::string> allArgumentNames() { return {sizeNames.begin(), sizeNames.end()}; }

}  // namespace SimulatorContentSizeCategories

std::vector<std::string> SimulatorSetting::curatedNames() { return {keyNames.begin(), keyNames.end()}; }

// The base class is built before the members, so the message is put together from the three
// strings while they are still whole; only afterwards are they moved into the fields.
SimulatorSettingError::SimulatorSettingError(std::string name, std::string value, std::string expected)
    : SimulatorControlError("Invalid " + name + " value '" + value + "'. Expected one of: " + expected),
      name_(std::move(name)),
      value_(std::move(value)),
      expected_(std::move(expected)) {}

SimulatorSettingError SimulatorSettingError::invalidValue(std::string name, std::string value, std::string expected) {
  return SimulatorSettingError(std::move(name), std::move(value), std::move(expected));
}

SimulatorSettingResolution SimulatorSettingResolution::resolve(const std::string& name, const std::string& value,
                                                               const std::optional<std::string>& type,
                                                               const std::optional<std::string>& domain) {
  auto key = SimulatorSettingKeys::fromRawValue(name);
  // The match is exact, so "Reduce-Motion" is no curated name: it gives a preference write of that
  // name and no error.
  if (!key) return {SimulatorPreferenceWrite{name, value, type, domain}};
  // Switches take only the words "enable" and "disable". "true", "on" or "enabled" throws,
  // although "enabled" is the word used when a setting is read back.
  if (isSwitch(*key)) {
    if (value == "enable") return {SimulatorSetting::toggle(*key, true)};
    if (value == "disable") return {SimulatorSetting::toggle(*key, false)};
    throw SimulatorSettingError::invalidValue(name, value, "enable, disable");
  }
  switch (*key) {
    case SimulatorSettingKey::appearance:
      if (auto appearance = SimulatorAppearances::fromArgumentName(value))
        return {SimulatorSetting::appearance(*appearance)};
      // The expected values come from the same list callers can ask for: "blue" gives "Invalid
      // appearance value 'blue'. Expected one of: dark, light".
      throw SimulatorSettingError::invalidValue(
          name, value, fmt::format("{}", fmt::join(SimulatorAppearances::allArgumentNames(), ", ")));
    case SimulatorSettingKey::contentSize:
      if (auto category = SimulatorContentSizeCategories::fromArgumentName(value))
        return {SimulatorSetting::contentSize(*category)};
      throw SimulatorSettingError::invalidValue(
          name, value, fmt::format("{}", fmt::join(SimulatorContentSizeCategories::allArgumentNames(), ", ")));
    default:
      // With the switches handled above, only locale is left. Its text is taken as it is, even
      // when empty, so this branch has no error to throw.
      return {SimulatorSetting::locale(value)};
  }
}

}  // namespace QZSimulatorServices

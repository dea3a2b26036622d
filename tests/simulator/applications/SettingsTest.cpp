// The settings vocabulary: resolving a name and a value into a curated
// setting or a preference write, and the appearance and text-size codes.
#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorServices/settings/SimulatorSettings.hpp"

namespace QZSimulatorServices {
namespace {

using QZControlCore::errorOf;

// Checks, without a simulator, how a name and a text value become either a curated setting or a
// preference write. Tables of inputs go through SimulatorSettingResolution::resolve and are
// compared with the whole result or with the exact refusal. The last test covers the numeric codes
// and names on which those value sets rest.
TEST(SettingResolution, NamesAndValuesResolveToSettingsOrPreferences) {
  using C = SimulatorContentSizeCategory;
  struct Case {
    std::string name, value;
    // An empty optional means that the caller gave no type or domain, and a preference write
    // carries that absence along unchanged.
    std::optional<std::string> type, domain;
    SimulatorSettingResolution expected;
  };
  // The empty locale is accepted as it stands, whereas an empty value for a toggle is refused in
  // the next test.
  const std::vector<Case> cases{
      {"hardware-keyboard", "enable", {}, {}, {SimulatorSetting::hardwareKeyboard(true)}},
      {"voiceover", "disable", {}, {}, {SimulatorSetting::toggle(SimulatorSettingKey::voiceOver, false)}},
      {"content-size", "accessibility-large", {}, {}, {SimulatorSetting::contentSize(C::accessibilityLarge)}},
      {"appearance", "dark", {}, {}, {SimulatorSetting::appearance(SimulatorAppearance::dark)}},
      {"locale", "", {}, {}, {SimulatorSetting::locale("")}},
      // A curated name drops the type and the domain.
      {"reduce-motion", "enable", "bool", "com.x", {SimulatorSetting::reduceMotion(true)}},
      // Names match exactly; anything else is a preference passed through.
      {"Hardware-keyboard",
       "enable",
       "bool",
       "com.x",
       {SimulatorPreferenceWrite{"Hardware-keyboard", "enable", "bool", "com.x"}}},
      {"AppleLanguages", "(fr)", {}, {}, {SimulatorPreferenceWrite{"AppleLanguages", "(fr)", {}, {}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimulatorSettingResolution::resolve(c.name, c.value, c.type, c.domain), c.expected) << c.name;
  }
  // Codes start at 1 for extra-small and follow the order of the accepted names, which makes
  // accessibility-large the ninth.
  EXPECT_EQ(static_cast<int>(C::accessibilityLarge), 9);
}

TEST(SettingResolution, RefusedValuesListWhatIsAccepted) {
  // A curated name with a bad value is an error and does not fall through to a preference write.
  // Values match exactly, so "Dark" is refused although "dark" is accepted, and the message quotes
  // the value as it was given.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases{
      {{"reduce-motion", "on"}, "Invalid reduce-motion value 'on'. Expected one of: enable, disable"},
      {{"slow-animations", "true"}, "Invalid slow-animations value 'true'. Expected one of: enable, disable"},
      {{"button-shapes", ""}, "Invalid button-shapes value ''. Expected one of: enable, disable"},
      {{"appearance", "Dark"}, "Invalid appearance value 'Dark'. Expected one of: dark, light"},
      {{"content-size", "huge"},
       "Invalid content-size value 'huge'. Expected one of: extra-small, small, medium, large, extra-large, "
       "extra-extra-large, extra-extra-extra-large, accessibility-medium, accessibility-large, "
       "accessibility-extra-large, accessibility-extra-extra-large, accessibility-extra-extra-extra-large"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(errorOf([&] { SimulatorSettingResolution::resolve(input.first, input.second); }), text);
  }
}

TEST(SettingResolution, CodesAndNamesOfTheValueSets) {
  // Zero is not an appearance code, so it yields nothing instead of a default.
  EXPECT_EQ(SimulatorAppearances::fromRawValue(0), std::nullopt);
  EXPECT_EQ(SimulatorAppearances::fromRawValue(2), SimulatorAppearance::dark);
  // The twelve categories take codes 1 to 12, so 13 is the first one past the end.
  EXPECT_EQ(SimulatorContentSizeCategories::fromRawValue(13), std::nullopt);
  EXPECT_EQ(SimulatorContentSizeCategories::fromRawValue(1), SimulatorContentSizeCategory::extraSmall);
  EXPECT_EQ(
      SimulatorContentSizeCategories::argumentName(SimulatorContentSizeCategory::accessibilityExtraExtraExtraLarge),
      "accessibility-extra-extra-extra-large");
  // The count and both ends are pinned, so adding a curated name or moving the first or last one
  // means updating this test.
  auto names = SimulatorSetting::curatedNames();
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "hardware-keyboard");
  EXPECT_EQ(names.back(), "locale");
  // Two keys sharing a raw value would fail here, since one of them would come back as the other.
  for (auto key : SimulatorSettingKeys::allCases())
    EXPECT_EQ(SimulatorSettingKeys::fromRawValue(SimulatorSettingKeys::rawValue(key)), key);
}

}  // namespace
}  // namespace QZSimulatorServices

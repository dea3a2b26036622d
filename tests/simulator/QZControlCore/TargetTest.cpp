// OS versions, device models, target states and ordering, the command
// cache, state waits and installed-application records.
#include <gtest/gtest.h>

#include <thread>

#include "FakeTarget.hpp"
#include "QZControlCore/target/InstalledApplication.hpp"
#include "QZControlCore/target/OSVersion.hpp"
#include "QZControlCore/target/Target.hpp"
#include "QZControlCore/target/TargetCommands.hpp"

namespace QZControlCore {
namespace {

// Checks the value types that describe a target and the helpers that work on a live one. The first
// tests turn texts and raw numbers into versions, states and families, and the ordering test then
// combines such values when it compares two FakeTarget objects. The remaining tests cover the
// per-type command cache, waits that poll a target's state up to a deadline, and the
// classification and texts of installed applications.
TEST(OSVersionTest, ReadsVersionTextsAsNumbers) {
  struct Case {
    std::string text;
    OperatingSystemVersion expected;
  };
  // Parts are read by position, at most three of them, and a part that is not a plain number
  // counts as 0 without shifting the rest. So "17..1" gives 17, 0, 1, "1 .2" loses its first part
  // to the space, and the oversized number becomes 0 while its ".1" survives. An underscore
  // separates like a dot, and "+3.-2" gives 3, 0, 2 as if the minus were a separator too.
  for (const auto& c : std::vector<Case>{{"17.4.1", {17, 4, 1}},
                                         {"17", {17, 0, 0}},
                                         {"17.4.1.9", {17, 4, 1}},
                                         {"17_4", {17, 4, 0}},
                                         {"17.x", {17, 0, 0}},
                                         {"", {0, 0, 0}},
                                         {"NaN", {0, 0, 0}},
                                         {"17..1", {17, 0, 1}},
                                         {"+3.-2", {3, 0, 2}},
                                         {"1 .2", {0, 2, 0}},
                                         {"99999999999999999999.1", {0, 1, 0}}}) {
    auto v = OSVersion::operatingSystemVersion(c.text);
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

TEST(OSVersionTest, TakesTheVersionFromTheNameUnlessGivenAndComparesByNumbers) {
  EXPECT_EQ(OSVersion::generic("iOS 17.0.1").versionString(), "17.0.1");
  // Neither the double space nor the trailing word ends up in the version text.
  EXPECT_EQ(OSVersion::generic("watchOS  10.2 beta").versionString(), "10.2");
  // A version given explicitly wins over the one in the name.
  EXPECT_EQ(OSVersion({"iOS 17.0"}, "16.4").version(), (OperatingSystemVersion{16, 4, 0}));
  EXPECT_EQ(OSVersion::generic("Unnamed OS").versionString(), "");
  EXPECT_EQ(OSVersion::generic("iOS 16.4").compare(OSVersion::generic("iOS 17.0")), ComparisonResult::ascending);
  EXPECT_EQ(OSVersion::generic("iOS 17.0").compare(OSVersion::generic("iOS 16.4")), ComparisonResult::descending);
  // The names differ and one version is shorter, yet they compare as the same: missing parts count
  // as 0 and the system name takes no part.
  EXPECT_EQ(OSVersion::generic("iOS 17").compare(OSVersion::generic("watchOS 17.0.0")), ComparisonResult::same);
  EXPECT_EQ(OSVersion::generic("iOS 17.0").description(), "OS 'iOS 17.0'");
  EXPECT_EQ(DeviceType::generic("iPhone 15").description(), "Model 'iPhone 15'");
  EXPECT_EQ(productFamily(5), ProductFamily::mac);
  EXPECT_EQ(productFamily(6), std::nullopt);
  EXPECT_EQ(stringRepresentation(ProductFamily::appleTV), "tv");
}

TEST(TargetValuesTest, RawValuesAndTexts) {
  EXPECT_EQ(targetState(99), TargetState::unknown);
  // An unassigned number gives nullopt. It is not folded into unknown, which has the raw value 99
  // of its own.
  EXPECT_EQ(targetState(8), std::nullopt);
  EXPECT_EQ(targetType(3), std::nullopt);
  EXPECT_EQ(targetType(4), TargetType::localMac);
  EXPECT_EQ(targetStateString("Shutting Down"), TargetStateString::shuttingDown);
  // State texts are matched with their exact case, and so are the service names below.
  EXPECT_EQ(targetStateString("shutting down"), std::nullopt);
  EXPECT_EQ(stateText(TargetState::unknown), "Unknown");
  EXPECT_EQ(stateText(TargetState::restoreOS), "RestoreOS");
  EXPECT_EQ((TargetScreenInfo{1170, 2532, 3}).description(), "Screen Pixels 1170,2532 | Scale 3.000000X");
  EXPECT_EQ(targetSettingsService("health"), TargetSettingsService::health);
  EXPECT_EQ(targetSettingsService("Health"), std::nullopt);
  // Only the listed key is marked. diagnostics stays empty, while displays holds a value that says
  // it is unsupported, so a caller can tell the two apart.
  auto details = TargetDetails::unsupported({TargetDetailKey::displays});
  EXPECT_FALSE(details.diagnostics.has_value());
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(details.displays.has_value());
  EXPECT_TRUE(details.displays->isUnsupported());
  // The result is the union over the given architectures: arm64 and armv7 together also bring in
  // armv7s. One with no entry, such as x86_64, adds nothing.
  EXPECT_EQ(TargetConfiguration::baseArchsToCompatibleArch({Architecture::arm64, Architecture::armv7}),
            (std::set<Architecture>{Architecture::arm64, Architecture::armv7s, Architecture::armv7}));
  EXPECT_TRUE(TargetConfiguration::baseArchsToCompatibleArch({Architecture::x86_64}).empty());
}

TEST(TargetOrderingTest, ComparesTypeVersionFamilyModelStateThenUdid) {
  // The steps build on one another. A later step changes a field of higher rank, which must
  // overrule the differences left in place by earlier ones.
  FakeTarget a, b;
  EXPECT_EQ(a.compare(a), ComparisonResult::same);
  b.currentState = TargetState::booted;
  EXPECT_EQ(a.compare(b), ComparisonResult::ascending) << "shut down before booted";
  // The states are equal again, so the udid decides: "UDID-1" sorts after "UDID-0".
  b.currentState = TargetState::shutdown;
  b.udidValue = "UDID-0";
  EXPECT_EQ(a.compare(b), ComparisonResult::descending);
  b.deviceTypeValue = {{"Aardvark"}, ProductFamily::iPad};
  a.deviceTypeValue = {{"Zebra"}, ProductFamily::iPhone};
  EXPECT_EQ(a.compare(b), ComparisonResult::ascending) << "the family decides before the model";
  b.osVersionValue = OSVersion::generic("iOS 16.0");
  // Version 17.0 against 16.0 outweighs the family, which on its own would still give ascending.
  EXPECT_EQ(a.compare(b), ComparisonResult::descending);
  // The expected text ends with a space, which belongs to the format.
  EXPECT_EQ(a.targetDescription(), "UDID-1 | iPhone | Shutdown | Zebra | OS 'iOS 17.0' ");
}

TEST(TargetCommandCacheTest, BuildsOnceAndRetriesAFailedBuild) {
  TargetCommandCache cache;
  int builds = 0;
  // Counts the attempt before throwing, so that the total below includes the failed build.
  auto failing = [&]() -> std::shared_ptr<std::string> {
    ++builds;
    throw ControlCoreError("no");
  };
  EXPECT_THROW(cache.resolve<std::string>(failing), ControlCoreError);
  auto build = [&] {
    ++builds;
    return std::make_shared<std::string>("cmd");
  };
  auto first = cache.resolve<std::string>(build);
  auto second = cache.resolve<std::string>(build);
  // Comparing shared pointers compares addresses, so this shows that both calls gave the same
  // object, not merely equal text.
  EXPECT_EQ(first, second);
  // One failed build and one successful one. The failure was not remembered, and the second
  // successful resolve did not build again.
  EXPECT_EQ(builds, 2);
  // A registered value replaces the one already cached for its type, so the next resolve gives
  // "other" and not "cmd".
  cache.registerValue(std::make_shared<std::string>("other"));
  EXPECT_EQ(*cache.resolve<std::string>(build), "other");
}

TEST(TargetStateWaitTest, WaitsForTheStateOrTheDeadline) {
  FakeTarget target;
  // The state changes on another thread while the main thread waits, so the wait has to look at it
  // repeatedly.
  std::thread boot([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    target.currentState = TargetState::booted;
  });
  TargetResolveState(target, TargetState::booted, PollDeadline(30, "boot"));
  boot.join();
  // With no deadline this would wait without limit, but the target is already booted and it
  // returns.
  TargetResolveLeavesState(target, TargetState::shutdown, std::nullopt);
  // The target stays booted, so the 0.2 seconds run out and the wait throws.
  EXPECT_THROW(TargetResolveState(target, TargetState::shutdown, PollDeadline(0.2, "shutdown")), PollTimeoutError);
}

TEST(InstalledApplicationTest, ClassifiesInstallTypes) {
  using T = ApplicationInstallType;
  struct Case {
    std::optional<std::string> type, signer;
    T expected;
  };
  // The install type is compared without regard to case, and the signer matters only for user
  // applications. The signer text is case-sensitive, so "iphone distribution" leaves a plain user
  // install. A signer naming both Developer and Distribution counts as enterprise, so Distribution
  // takes precedence.
  for (const auto& c : std::vector<Case>{{"SyStEm", std::nullopt, T::system},
                                         {"", std::nullopt, T::unknown},
                                         {std::nullopt, "Apple Development: x", T::unknown},
                                         {"User", "Apple Development: me", T::userDevelopment},
                                         {"user", "iPhone Developer and iPhone Distribution", T::userEnterprise},
                                         {"user", "iphone distribution", T::user},
                                         {"user", std::nullopt, T::user},
                                         {"system", "iPhone Developer", T::system},
                                         {"Mac", std::nullopt, T::mac},
                                         {"other", std::nullopt, T::unknown}}) {
    EXPECT_EQ(InstalledApplication::installTypeFrom(c.type, c.signer), c.expected) << c.type.value_or("<none>");
  }
  BundleDescriptor bundle("App", "com.x.app", "/A.app", std::nullopt);
  InstalledApplication a(bundle, T::user, std::nullopt), b(bundle, T::user, "/data");
  EXPECT_EQ(a.description(), "Bundle Name: App | ID: com.x.app | Install Type user | Container nil");
  EXPECT_NE(a, b);
  // The two differ only in their data container, which equality considers and the hash leaves out.
  // That is allowed, because only equal values must share a hash.
  EXPECT_EQ(a.hash(), b.hash());
  // The missing second field, the name, is printed as "(null)" inside the text's own parentheses.
  EXPECT_EQ((ApplicationLaunchConfiguration{"B",
                                            std::nullopt,
                                            {},
                                            {},
                                            false,
                                            ApplicationOutput::nullDevice(),
                                            ApplicationOutput::nullDevice(),
                                            ApplicationLaunchMode::failIfRunning})
                .description(),
            "App Launch B ((null))");
  EXPECT_EQ(applicationLaunchMode(2), ApplicationLaunchMode::relaunchIfRunning);
  EXPECT_EQ(applicationLaunchMode(3), std::nullopt);
  EXPECT_EQ(
      InstalledApplication(bundle, std::optional<std::string>("user"), std::nullopt, std::nullopt).installTypeString(),
      "user");
}

}  // namespace
}  // namespace QZControlCore

// Preferences of a booted simulator through the runtime's defaults tool,
// the location daemon's client list, and the curated settings written and
// read back through the device, the preferences and the guest.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "BootedSimulator.hpp"
#include "HostilePropertyList.hpp"
#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZSimulatorControl/data/SimulatorDefaults.hpp"
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Files.hpp"
#include "platform/NotifyBus.hpp"
#include "platform/plist/BinaryPropertyList.hpp"

namespace QZSimulatorControl {
namespace {

namespace fs = std::filesystem;
using QZControlCore::errorOf;
using QZSimulatorServices::SimulatorPreferencesCommands;
using QZSimulatorServices::SimulatorSettingResolution;
using testing::bootedSimulator;

// Returns the recorded launchctl calls, one per line, or nothing if the file does not exist yet.
// The journal grows over the shared simulator's life, so callers note its size first and compare
// just what was added.
std::vector<std::string> launchCtlJournal(const Simulator& simulator) {
  std::vector<std::string> lines;
  std::ifstream in(*simulator.dataDirectory() + "/simplat/launchctl.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Staged lists left in the auxiliary directory.
std::vector<std::string> stagedLists(const Simulator& simulator) {
  std::vector<std::string> found;
  std::error_code error;
  // The error code keeps a missing directory from throwing: the iteration is then empty and no
  // staged lists are reported.
  for (const auto& entry : fs::directory_iterator(simulator.auxillaryDirectory(), error))
    if (entry.path().extension() == ".plist") found.push_back(entry.path().filename().string());
  return found;
}

TEST(Defaults, PreferencesAreWrittenAndReadInTheirDomains) {
  auto simulator = bootedSimulator();
  SimulatorDefaults defaults(simulator);
  // Without a type or domain the value is written as given to the global domain, which the
  // messages below call "Apple Global Domain".
  defaults.setPreference("Greeting", " hello there ");
  defaults.setPreference("Flag", "true", "bool", "com.zembra.Counter");
  EXPECT_EQ(defaults.currentPreference("Greeting"), " hello there ") << "only newlines are trimmed";
  // The boolean was written as "true" but reads back as the tool prints it, "1".
  EXPECT_EQ(defaults.currentPreference("Flag", "com.zembra.Counter"), "1");
  EXPECT_EQ(defaults.currentPreference("Flag"), "") << "another domain";
  EXPECT_TRUE(fs::exists(*simulator->dataDirectory() + "/Library/Preferences/com.zembra.Counter.plist"));

  // Reading an absent key gives an empty string and a log entry. A failed write, as further down,
  // throws instead.
  EXPECT_EQ(defaults.currentPreference("Missing"), "");
  EXPECT_TRUE(testing::sharedLogger()->contains("defaults read Apple Global Domain Missing exited with code 1: "));

  auto failure = errorOf([&] { defaults.setPreference("Count", "many", "int"); });
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // check. The tool's own explanation after it is left open.
  EXPECT_EQ(failure.rfind("defaults write Apple Global Domain Count -int many failed with exit code 1: ", 0), 0u)
      << failure;
}

// A preference file an app wrote that libplist would abort on reads as no
// domain: the tool answers, it does not crash.
TEST(Defaults, APreferenceFileLibplistCannotTakeReadsAsNoDomain) {
  auto simulator = bootedSimulator();
  auto file = *simulator->dataDirectory() + "/Library/Preferences/com.zembra.Hostile.plist";
  fs::create_directories(fs::path(file).parent_path());
  simplat::writeAtomically(file, SimulatorTests::hostilePropertyList());
  SimulatorDefaults defaults(simulator);
  EXPECT_EQ(defaults.currentPreference("a", "com.zembra.Hostile"), "");
  EXPECT_TRUE(testing::sharedLogger()->contains("defaults read com.zembra.Hostile a exited with code 1: "));
}

// A write into a domain another program wrote keeps every key in it, dates
// of any value among them.
TEST(Defaults, AWriteKeepsEveryKeyOfTheDomain) {
  auto simulator = bootedSimulator();
  auto file = *simulator->dataDirectory() + "/Library/Preferences/com.zembra.Dates.plist";
  fs::create_directories(fs::path(file).parent_path());
  simplat::PlistValue::Dictionary domain;
  // Dates count seconds from 1 January 2001, as NSDate does. The 36890 days back to 1 January 1900
  // times 86400 give the 3187296000 of the second date, negative because it lies before that
  // point.
  domain["Expiry"] = simplat::PlistDate{63113904000.0};  // NSDate.distantFuture
  domain["Birth"] = simplat::PlistDate{-3187296000.0};   // 1900-01-01
  domain["Name"] = "kept";
  // The domain is stored in binary, while the text searched below is XML: adding a key rewrites
  // the whole file, so every old value has to survive the conversion.
  auto bytes = simplat::BinaryPropertyList::write(domain);
  simplat::writeAtomically(file, std::string(bytes.begin(), bytes.end()));

  SimulatorDefaults defaults(simulator);
  defaults.setPreference("Added", "7", "int", "com.zembra.Dates");
  EXPECT_EQ(defaults.currentPreference("Name", "com.zembra.Dates"), "kept");
  EXPECT_EQ(defaults.currentPreference("Added", "com.zembra.Dates"), "7");
  auto written = simplat::readFile(file);
  ASSERT_TRUE(written);
  // The strings include the line break and the tab, so they rely on the writer's layout as well as
  // on the values.
  for (const char* kept : {"<key>Expiry</key>\n\t<date>4001-01-01T00:00:00Z</date>",
                           "<key>Birth</key>\n\t<date>1900-01-01T00:00:00Z</date>"})
    EXPECT_NE(written->find(kept), std::string::npos) << *written;
}

// Integers read as their values across the whole range, the 16-byte ones
// above the signed range included, from binary and XML lists.
TEST(Defaults, IntegersReadAsTheirValues) {
  auto simulator = bootedSimulator();
  auto preferences = *simulator->dataDirectory() + "/Library/Preferences/";
  fs::create_directories(preferences);
  // Holds one integer twice, as the value for the binary list and as the text for the XML list.
  // The text is also what a read must return.
  struct Case {
    const char* key;
    simplat::PlistValue value;
    const char* text;
  };
  const std::vector<Case> cases{
      {"Zero", std::int64_t{0}, "0"},
      {"Minus", std::int64_t{-1}, "-1"},
      {"Lowest", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"Highest", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"Above", simplat::PlistUnsigned{std::uint64_t{1} << 63}, "9223372036854775808"},
      {"Top", simplat::PlistUnsigned{std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
  };
  simplat::PlistValue::Dictionary domain;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  // Fills both lists from the same table, so a difference between the two domains can come only
  // from how their format is read.
  for (const auto& c : cases) {
    domain[c.key] = c.value;
    xml += std::string("<key>") + c.key + "</key><integer>" + c.text + "</integer>\n";
  }
  xml += "</dict>\n</plist>\n";
  auto bytes = simplat::BinaryPropertyList::write(domain);
  simplat::writeAtomically(preferences + "com.zembra.Binary.plist", std::string(bytes.begin(), bytes.end()));
  simplat::writeAtomically(preferences + "com.zembra.Text.plist", xml);
  SimulatorDefaults defaults(simulator);
  for (const char* name : {"com.zembra.Binary", "com.zembra.Text"})
    for (const auto& c : cases) EXPECT_EQ(defaults.currentPreference(c.key, name), c.text) << name << " " << c.key;
}

// A domain whose file cannot be read is refused with the reason, and its
// file is left as it was.
TEST(Defaults, ADomainThatCannotBeReadIsNeverReplaced) {
  auto simulator = bootedSimulator();
  auto preferences = *simulator->dataDirectory() + "/Library/Preferences/";
  fs::create_directories(preferences);
  struct Case {
    const char* domain;
    std::string contents;
    const char* reason;
  };
  // The three files fail at different stages: one holds a text that is not accepted, one breaks
  // off in the middle of a key, and one is a complete list whose top level is an array.
  for (const auto& c : {Case{"com.zembra.Hostile", SimulatorTests::hostilePropertyList(),
                             "the property list holds a text with a NUL character"},
                        Case{"com.zembra.Garbled", "<?xml version=\"1.0\"?><plist><dict><key>a", "not a property list"},
                        Case{"com.zembra.Listed", "<plist version=\"1.0\"><array><string>a</string></array></plist>",
                             "the property list is not a dictionary"}}) {
    auto file = preferences + c.domain + ".plist";
    simplat::writeAtomically(file, c.contents);
    SimulatorDefaults defaults(simulator);
    auto failure = errorOf([&] { defaults.setPreference("Added", "7", "int", c.domain); });
    // The message names the domain, the file and the reason, so whoever sees it can find what
    // blocked the write.
    EXPECT_EQ(failure, std::string("defaults write ") + c.domain + " Added -int 7 failed with exit code 1: " +
                           "Could not read domain " + c.domain + " (" + file + "): " + c.reason + "\n")
        << c.domain;
    // The contents must match byte for byte. Replacing the file with a new domain holding just the
    // added key would lose whatever was in it.
    EXPECT_EQ(simplat::readFile(file), c.contents) << c.domain;
  }
}

TEST(Defaults, LocationApprovalsAreEditedWhileLocationdIsStopped) {
  auto simulator = bootedSimulator();
  auto clients = *simulator->dataDirectory() + "/Library/Caches/locationd/clients.plist";
  SimulatorDefaults defaults(simulator);
  auto before = launchCtlJournal(*simulator).size();
  // The repeated identifier must not add a second entry, so three names give a list of two.
  defaults.approveLocationServices({"com.a", "com.b", "com.a"});
  auto list = QZControlCore::readPropertyListDictionary(clients);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // This refers into the list read above, which is replaced after the revocation. It must not be
  // used past that point.
  const auto& entry = *list->at("com.a").dictionary();
  EXPECT_EQ(*entry.at("BundleId").string(), "com.a");
  EXPECT_EQ(std::get<std::int64_t>(entry.at("Authorization").value), 2);
  EXPECT_EQ(std::get<std::int64_t>(entry.at("SupportedAuthorizationMask").value), 3);
  EXPECT_EQ(std::get<bool>(entry.at("Authorized").value), true);
  EXPECT_EQ(std::get<bool>(entry.at("Whitelisted").value), false);
  EXPECT_EQ(*entry.at("Executable").string(), "");

  // An identifier that is not on the list is passed over without an error, and the other client
  // keeps its entry.
  defaults.revokeLocationServices({"com.a", "com.unknown"});
  list = QZControlCore::readPropertyListDictionary(clients);
  EXPECT_FALSE(list->contains("com.a"));
  EXPECT_TRUE(list->contains("com.b"));

  auto journal = launchCtlJournal(*simulator);
  // Skips what earlier tests recorded. Each of the two edits stops the daemon before touching the
  // file and starts it afterwards, so the pairs must alternate.
  EXPECT_EQ(std::vector<std::string>(journal.begin() + static_cast<long>(before), journal.end()),
            (std::vector<std::string>{"stop locationd", "start locationd", "stop locationd", "start locationd"}));
  EXPECT_EQ(stagedLists(*simulator), std::vector<std::string>{}) << "the staged list is removed";
}

TEST(Defaults, AFailedLocationEditStillRestartsLocationd) {
  auto simulator = bootedSimulator();
  auto clients = *simulator->dataDirectory() + "/Library/Caches/locationd/clients.plist";
  fs::remove_all(clients);
  // A directory with something in it now stands where the file belongs, so moving a new file onto
  // that path fails.
  fs::create_directories(clients + "/in-the-way");  // the list cannot be replaced
  auto before = launchCtlJournal(*simulator).size();
  auto failure = errorOf([&] { SimulatorDefaults(simulator).approveLocationServices({"com.a"}); });
  // The import names its target and the staged list, whose name goes on after "temporary-" in a
  // way the test does not fix. Hence the prefix check.
  EXPECT_EQ(failure.rfind("defaults import " + clients + " " + simulator->auxillaryDirectory() + "/temporary-", 0), 0u)
      << failure;
  auto journal = launchCtlJournal(*simulator);
  // The daemon was stopped before the import failed. Without the start in this pair, location
  // services would stay down on the simulator.
  EXPECT_EQ(std::vector<std::string>(journal.begin() + static_cast<long>(before), journal.end()),
            (std::vector<std::string>{"stop locationd", "start locationd"}));
  EXPECT_EQ(stagedLists(*simulator), std::vector<std::string>{});
  // Clears the obstacle, or later edits of the list on this shared simulator would fail too.
  fs::remove_all(clients);
}

TEST(Preferences, ReduceMotionIsAppliedThenReadBack) {
  auto simulator = bootedSimulator();
  SimulatorPreferencesCommands preferences(simulator);
  // A setting is changed with "enable" or "disable" but reports its state as "enabled" or
  // "disabled".
  preferences.apply(SimulatorSettingResolution::resolve("reduce-motion", "enable"));
  EXPECT_EQ(preferences.currentSettingValue("reduce-motion", std::nullopt), "enabled");
  preferences.apply(SimulatorSettingResolution::resolve("reduce-motion", "disable"));
  EXPECT_EQ(preferences.currentSettingValue("reduce-motion", std::nullopt), "disabled");

  // A guest whose write does not take: the read-back names the setting.
  auto control = *simulator->dataDirectory() + "/fake-venmoor.json";
  // The stream closes with the statement, so the guest finds the file when apply runs it. The
  // write then has no effect, and apply notices by reading the value back.
  std::ofstream(control) << R"({"settingsStuck": true})";
  EXPECT_EQ(errorOf([&] { preferences.apply(SimulatorSettingResolution::resolve("voiceover", "enable")); }),
            "The simulator reported voiceover=false after true was requested");
  // The file would otherwise go on blocking guest-backed settings in later tests.
  fs::remove(control);
}

TEST(Preferences, DeviceBackedAndPreferenceBackedSettingsReadBack) {
  auto simulator = bootedSimulator();
  SimulatorPreferencesCommands preferences(simulator);
  // Holds the name, the value applied and the text read back. The last differs with the setting:
  // increase-contrast answers "enabled", while autofill-passwords gives the stored preference,
  // "1".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"appearance", "dark", "dark"},
      {"content-size", "accessibility-large", "accessibility-large"},
      {"increase-contrast", "enable", "enabled"},
      {"locale", "fr_FR", "fr_FR"},
      {"autofill-passwords", "enable", "1"},
  };
  for (const auto& [name, value, read] : cases) {
    preferences.apply(SimulatorSettingResolution::resolve(name, value));
    EXPECT_EQ(preferences.currentSettingValue(name, std::nullopt), read) << name;
  }

  // Checked through the preference behind it, which shows the key and the domain the setting is
  // written to.
  preferences.apply(SimulatorSettingResolution::resolve("hardware-keyboard", "enable"));
  EXPECT_EQ(preferences.currentPreference("AutomaticMinimizationEnabled", "com.apple.keyboard.preferences"), "1");

  auto bus = simplat::NotifyBus::forDevice(*simulator->dataDirectory());
  // The count is taken before the change, because earlier tests may already have posted on this
  // bus.
  auto posts = bus.generation(SimulatorPreferencesCommands::slowAnimationsNotification);
  preferences.apply(SimulatorSettingResolution::resolve("slow-animations", "enable"));
  // Starts at 0, so the 1 read below must have come from the device.
  std::uint64_t state = 0;
  ASSERT_TRUE(simulator->device()->darwinNotificationGetState(SimulatorPreferencesCommands::slowAnimationsNotification,
                                                              &state, nullptr));
  EXPECT_EQ(state, 1u);
  // Exactly one post is expected for the change, so a repeated notification would fail here.
  EXPECT_EQ(bus.generation(SimulatorPreferencesCommands::slowAnimationsNotification), posts + 1);

  // A name outside the curated settings, given with a domain, is treated as a plain preference and
  // reads back as the text written.
  preferences.apply(SimulatorSettingResolution::resolve("Plain", "value", std::nullopt, "com.zembra.Counter"));
  EXPECT_EQ(preferences.currentSettingValue("Plain", "com.zembra.Counter"), "value");
}

}  // namespace
}  // namespace QZSimulatorControl

// The device's service stores shared by the host and the guest.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "QZControlCore/TestSupport.hpp"
#include "platform/AccessibilitySettingsStore.hpp"
#include "platform/DeviceDisplays.hpp"
#include "platform/DeviceOrientation.hpp"
#include "platform/Files.hpp"
#include "platform/PrivacyStore.hpp"

namespace simplat {
namespace {

TEST(PrivacyStoreTest, DecisionsAreSetAndResetPerServiceAndBundle) {
  QZControlCore::TemporaryFolder data;
  auto dataPath = data.path().string();
  EXPECT_TRUE(PrivacyStore::read(dataPath).empty()) << "no store yet reads as no decisions";

  PrivacyStore::set(dataPath, "com.a", {"kTCCServiceCamera", "kTCCServicePhotos"}, PrivacyStore::allowed);
  // The same service is set for a second app, which must add to the entry of the first and not
  // replace it.
  PrivacyStore::set(dataPath, "com.b", {"kTCCServiceCamera"}, PrivacyStore::denied);
  EXPECT_EQ(PrivacyStore::authValue(dataPath, "kTCCServiceCamera", "com.a"), PrivacyStore::allowed);
  EXPECT_EQ(PrivacyStore::authValue(dataPath, "kTCCServiceCamera", "com.b"), PrivacyStore::denied);

  // No decision was made for the microphone, and resetting it is still no error. Photos is not in
  // the list and keeps its decision.
  PrivacyStore::reset(dataPath, "com.a", {"kTCCServiceCamera", "kTCCServiceMicrophone"});
  // No value means undecided, which is something else than denied.
  EXPECT_EQ(PrivacyStore::authValue(dataPath, "kTCCServiceCamera", "com.a"), std::nullopt);
  EXPECT_EQ(PrivacyStore::authValue(dataPath, "kTCCServicePhotos", "com.a"), PrivacyStore::allowed);
  EXPECT_EQ(PrivacyStore::authValue(dataPath, "kTCCServiceCamera", "com.b"), PrivacyStore::denied);
}

TEST(PrivacyStoreTest, ConcurrentUpdatesAreAllKept) {
  QZControlCore::TemporaryFolder data;
  auto dataPath = data.path().string();
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // Each update reads the file, changes it and writes it back. Were two of them to overlap, the
    // later write would drop the other's app and leave fewer than 8. The index is captured by
    // value, because the loop changes it while the threads run.
    writers.emplace_back([&, i] {
      PrivacyStore::set(dataPath, "com.app" + std::to_string(i), {"kTCCServiceCamera"}, PrivacyStore::allowed);
    });
  }
  // The threads use the path by reference and write into the temporary folder, so they must end
  // before the count and before either goes away.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(PrivacyStore::read(dataPath)["kTCCServiceCamera"].size(), 8u);
}

TEST(PrivacyStoreTest, ACorruptStoreIsAnErrorAndIsLeftAlone) {
  QZControlCore::TemporaryFolder data;
  auto dataPath = data.path().string();
  std::filesystem::create_directories(data.path() / "simplat/platform");
  // Each text fails at a different level: no JSON, JSON that is no object, and the right shape
  // with a string where the decision should be a number.
  for (const char* text : {"not json", "[]", R"({"kTCCServiceCamera": {"com.a": "yes"}})"}) {
    writeAtomically(PrivacyStore::path(dataPath), text);
    EXPECT_THROW(PrivacyStore::read(dataPath), std::runtime_error) << text;
    EXPECT_THROW(PrivacyStore::set(dataPath, "com.a", {"kTCCServiceCamera"}, 2), std::runtime_error) << text;
    // The text must survive unchanged, since a set that took the unreadable store for an empty one
    // would wipe out the decisions of other apps.
    EXPECT_EQ(readFile(PrivacyStore::path(dataPath)), text);
  }
  // A store that cannot be read at all (a link to itself) is not replaced.
  auto file = std::filesystem::path(PrivacyStore::path(dataPath));
  std::filesystem::remove(file);
  // The old file has to go first, as a link cannot be made over it. The target is the bare file
  // name, which resolves beside the link and so leads back to it, and opening it fails although
  // something is there.
  std::filesystem::create_symlink(file.filename(), file);
  EXPECT_THROW(PrivacyStore::read(dataPath), std::runtime_error);
  EXPECT_THROW(PrivacyStore::set(dataPath, "com.a", {"kTCCServiceCamera"}, 2), std::runtime_error);
  // is_symlink looks at the link itself without following it. A store written anew and renamed
  // into place would have left a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

}  // namespace
}  // namespace simplat

namespace simplat {
namespace {

TEST(AccessibilitySettingsStoreTest, HostNamesMapToTheGuestsKeysAndOtherKeysAreKept) {
  QZControlCore::TemporaryFolder data;
  auto dataPath = data.path().string();
  std::filesystem::create_directories(data.path() / "simplat/platform");
  // This key has no host name in the test. It stands for settings written by others, which the
  // sets below must carry over.
  writeAtomically(AccessibilitySettingsStore::path(dataPath), R"({"automationEnabled": true})");
  // A setting whose key is absent from the store reads as off.
  EXPECT_FALSE(AccessibilitySettingsStore::enabled(dataPath, "reduce-transparency"));
  AccessibilitySettingsStore::set(dataPath, "reduce-transparency", true);
  AccessibilitySettingsStore::set(dataPath, "increase-contrast", true);
  EXPECT_TRUE(AccessibilitySettingsStore::enabled(dataPath, "reduce-transparency"));
  // enabled and set take the host's names, while read returns the keys as stored, so both mapped
  // names have to appear here next to the old key.
  EXPECT_EQ(AccessibilitySettingsStore::read(dataPath),
            (std::map<std::string, bool>{
                {"automationEnabled", true}, {"darkenSystemColors", true}, {"enhanceBackgroundContrast", true}}));
}

}  // namespace
}  // namespace simplat

namespace simplat {
namespace {

// Every writer of a device's display state refuses a state it cannot read
// and leaves it as it was: written again, it would lose the rotations and
// sleep it holds.
TEST(DisplayStateTest, AStateThatCannotBeReadIsNeverReplaced) {
  QZControlCore::TemporaryFolder device;
  DeviceDirectory directory(device.path().string());
  std::filesystem::create_directories(directory.simplatDirectory());
  auto file = directory.simplatDirectory() + "/displays.json";
  // Each writer is wrapped in a function without arguments, so all three go through the same
  // checks.
  struct Writer {
    const char* name;
    std::function<void()> write;
  };
  for (const auto& writer : {Writer{"orientation", [&] { writeDeviceOrientation(directory, "landscapeLeft"); }},
                             Writer{"power button", [&] { pressPowerButton(directory); }},
                             Writer{"wake", [&] { wakeMainDisplay(directory); }}}) {
    // The first text breaks off inside "true" while it still shows a rotation that could be lost.
    // The second is valid JSON but no object.
    for (const char* text : {R"({"rotations": {"1": "rot90"}, "asleep": tr)", "[]"}) {
      // The file is written afresh in each round, so no writer depends on what the one before it
      // left.
      writeAtomically(file, text);
      EXPECT_THROW(writer.write(), std::runtime_error) << writer.name << ": " << text;
      EXPECT_EQ(readFile(file), text) << writer.name;
    }
  }
}

}  // namespace
}  // namespace simplat

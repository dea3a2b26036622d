// The notification daemon's store as the host's push writes it: one index
// entry per app, records appended in order, and files it cannot extend left
// untouched.
#include <filesystem>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "platform/Files.hpp"
#include "platform/NotificationStore.hpp"

namespace simplat {
namespace {

namespace fs = std::filesystem;

// Follows one reference of a keyed archive: the UID is an index into the object table, and at()
// throws when it lies past the end. The result points into the given table, which must outlive it.
const PlistValue& item(const PlistValue::Array& objects, const PlistValue& reference) {
  return objects.at(reference.uid()->index);
}

// The archive's root collection and its object table.
std::pair<PlistValue::Array, PlistValue::Dictionary> opened(const std::string& path) {
  auto read = readPropertyListFile(path);
  EXPECT_TRUE(read.value) << read.error;
  const auto& top = *read.value->dictionary();
  // The table and the root are copied out, because the list they come from ends with this
  // function.
  auto objects = *top.at("$objects").array();
  auto root = *item(objects, top.at("$top").dictionary()->at("root")).dictionary();
  return {objects, root};
}

TEST(NotificationStore, PushesAppendRecordsUnderOneIndexEntryPerApp) {
  QZControlCore::TemporaryFolder dir;
  auto root = dir.path().string() + "/UserNotifications";
  // The time is in Unix seconds. 978307200 is the start of 2001, from which NSDate counts, so the
  // archive has to hold 0.5 for it.
  NotificationStore::append(root, "com.a", {"1", "first", "", "body", "", 978307200.5});
  NotificationStore::append(root, "com.b", {"2", "other", "", "", "", std::nullopt});
  // The second push for com.a must reuse its index entry, which leaves two keys for three pushes,
  // and add a second record to the app's own file.
  NotificationStore::append(root, "com.a", {"3", "second", "", "", "thread", std::nullopt});

  auto [indexObjects, index] = opened(root + "/Library.plist");
  ASSERT_EQ(index.at("NS.keys").array()->size(), 2u);
  auto [objects, records] = opened(root + "/com.a/DeliveredNotifications.plist");
  const auto& refs = *records.at("NS.objects").array();
  ASSERT_EQ(refs.size(), 2u);
  std::vector<std::string> titles;
  // The references stand in the order of the pushes, so the titles collected here show that order
  // too.
  for (const auto& ref : refs) {
    const auto& record = *item(objects, ref).dictionary();
    const auto& keys = *record.at("NS.keys").array();
    const auto& values = *record.at("NS.objects").array();
    // An archived dictionary is two parallel lists: keys[i] belongs to values[i], and both are
    // references that go through the table.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (*item(objects, keys[i]).string() == "AppNotificationTitle")
        titles.push_back(*item(objects, values[i]).string());
      // Only the first push gave a time. A record without this key is passed over.
      if (*item(objects, keys[i]).string() == "AppNotificationCreationDate") {
        EXPECT_EQ(item(objects, values[i]).dictionary()->at("NS.time"), PlistValue(0.5));
      }
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));
}

TEST(NotificationStore, AFileItCannotExtendIsLeftAsItWas) {
  QZControlCore::TemporaryFolder dir;
  auto root = dir.path().string() + "/UserNotifications";
  fs::create_directories(root);
  writeAtomically(root + "/Library.plist", "not an archive");
  EXPECT_THROW(NotificationStore::append(root, "com.a", {"1", "", "", "", "", std::nullopt}), std::runtime_error);
  // The bytes must be the same as before, so the failed append has written nothing over the index.
  EXPECT_EQ(readFile(root + "/Library.plist"), "not an archive");
  EXPECT_THROW(NotificationStore::append(root, "../escape", {"1", "", "", "", "", std::nullopt}), std::runtime_error);
}

}  // namespace
}  // namespace simplat

// The services' decision logic on fixtures: the delivered-notification
// store reader over hand-made keyed archives, and the lock-screen change
// over a scripted SpringBoard.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GuestLog.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "Venmoor/Runtime/QZNotificationSettings.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/DeliveredNotificationStore.hpp"
#include "Venmoor/Support/DeliveredNotificationsService.hpp"
#include "Venmoor/Support/LockScreenService.hpp"
#include "Venmoor/Support/Services.hpp"
#include "platform/Files.hpp"
#include "platform/NotificationStore.hpp"

namespace VenmoorSupport {
namespace {

namespace fs = std::filesystem;
using simplat::PlistUID;
using simplat::PlistValue;

// An archive of the given object table whose root is item `root`.
std::string archive(PlistValue::Array objects, std::uint32_t root) {
  // References in a keyed archive are indexes into the object table, and the top dictionary names
  // the root the same way. A root of 3 selects the table's fourth item.
  PlistValue::Dictionary top, header;
  header["root"] = PlistUID{root};
  top["$top"] = header;
  top["$objects"] = std::move(objects);
  auto bytes = simplat::BinaryPropertyList::write(PlistValue(top));
  return std::string(bytes.begin(), bytes.end());
}

// Keys and values are parallel arrays matched by position, so callers must pass the same number of
// each.
PlistValue archivedDictionary(PlistValue::Array keys, PlistValue::Array values) {
  PlistValue::Dictionary out;
  out["NS.keys"] = std::move(keys);
  out["NS.objects"] = std::move(values);
  return out;
}

// Builds a notification store in a temporary folder: an index that maps a bundle identifier to a
// directory, and that directory's records file. Each test rewrites one of the two and reads the
// result through the list helper.
class DeliveredStore : public ::testing::Test {
 protected:
  QZControlCore::TemporaryFolder folder;
  // Members are initialised in declaration order, so this must stay after the folder and before
  // the records path that is built from it.
  std::string root = folder.path().string();
  std::string records = root + "/app/DeliveredNotifications.plist";

  void SetUp() override {
    fs::create_directories(root + "/app");
    // Item 3 is the root dictionary. Its key is item 1, "com.app", and its value item 2, "app", so
    // that app's records are looked up in the "app" directory.
    simplat::writeAtomically(root + "/Library.plist",
                             archive({"$null", "com.app", "app", archivedDictionary({PlistUID{1}}, {PlistUID{2}})}, 3));
  }
  /// Records given as plain dictionaries of field -> value (values stored inline).
  void writeRecords(const std::vector<PlistValue>& elements, PlistValue::Array extra = {}) {
    // Index 0 is taken by the null marker, so the first record lands at index 1.
    PlistValue::Array objects{"$null"};
    PlistValue::Array refs;
    for (const auto& element : elements) {
      objects.push_back(element);
      // Runs after the push, so the size minus one is the index of the record just added. Two
      // records give references 1 and 2, and the list that holds them becomes item 3.
      refs.emplace_back(std::in_place_type<PlistUID>, PlistUID{static_cast<std::uint32_t>(objects.size() - 1)});
    }
    // Lets a test add references to objects that are no record, such as 0 for the null marker.
    for (auto& ref : extra) refs.push_back(ref);
    // This local hides the fixture's path of the same name for the rest of the function.
    PlistValue::Dictionary root;
    root["NS.objects"] = refs;
    objects.push_back(root);
    // The list was pushed last, so the last index is the root. The table is copied into the call,
    // not moved, so its size can be read in the same argument list.
    simplat::writeAtomically(records, archive(objects, static_cast<std::uint32_t>(objects.size() - 1)));
  }
  static PlistValue record(std::vector<std::pair<std::string, PlistValue>> fields) {
    PlistValue::Array keys, values;
    for (auto& [key, value] : fields) {
      keys.push_back(key);
      values.push_back(value);
    }
    return archivedDictionary(keys, values);
  }
  // A fresh output for each call keeps answers and errors of an earlier listing out of the result.
  BridgeResult list(const std::string& bundleID = "com.app") {
    BridgeOutput output;
    auto status = DeliveredNotificationStore(root).printNotifications(bundleID, &output);
    return output.finish(status);
  }
};

TEST_F(DeliveredStore, RecordsAreReportedInOrderWithTheirFields) {
  // Archived dates count seconds from the start of 2001 in UTC, so 0 must come out as 978307200 in
  // Unix time.
  PlistValue::Dictionary date;
  date["NS.time"] = 0.0;
  // The list has three references, the last one to the null marker. It is passed over without
  // failing the listing, which is why two lines and exit code 0 are expected.
  writeRecords(
      {record(
           {{"AppNotificationIdentifier", "a"}, {"AppNotificationTitle", "T"}, {"AppNotificationCreationDate", date}}),
       record({{"AppNotificationIdentifier", ""}, {"AppNotificationMessage", "$null"}})},
      {PlistUID{0}});
  auto result = list();
  EXPECT_EQ(result.exitCode, 0);
  // Absent text fields, and a message that is the null marker, are reported as empty strings. An
  // absent date leaves its key out altogether. An empty identifier is still a valid one.
  EXPECT_EQ(
      result.jsonLines(),
      R"({"body":"","bundleID":"com.app","date":978307200.0,"identifier":"a","subtitle":"","threadIdentifier":"","title":"T"})"
      "\n"
      R"({"body":"","bundleID":"com.app","identifier":"","subtitle":"","threadIdentifier":"","title":""})"
      "\n");
}

TEST_F(DeliveredStore, OneBadRecordFailsTheListingAfterTheGoodOnesAreReported) {
  struct Case {
    const char* name;
    PlistValue bad;
  };
  // Each bad value has a type its field cannot take. The null marker is an error for an
  // identifier, although the test above accepts it for a message.
  for (const auto& c :
       {Case{"a title that is a number", record({{"AppNotificationIdentifier", "x"}, {"AppNotificationTitle", 7}})},
        Case{"an identifier that is $null", record({{"AppNotificationIdentifier", "$null"}})},
        Case{"a date that is text",
             record({{"AppNotificationIdentifier", "x"}, {"AppNotificationCreationDate", "today"}})},
        Case{"a record that is a number", PlistValue(5)}}) {
    writeRecords({record({{"AppNotificationIdentifier", "good"}}), c.bad});
    auto result = list();
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.error, "Could not report all delivered notification records from " + records) << c.name;
    // The good record stays in the answers although the listing fails, so a caller gets partial
    // output together with exit code 1.
    EXPECT_EQ(result.answers.size(), 1u) << c.name;
  }
}

TEST_F(DeliveredStore, TheIndexDecidesWhetherTheAppHasAStore) {
  // The records file is valid in every case, so only the index can make the results differ.
  writeRecords({record({{"AppNotificationIdentifier", "a"}})});
  struct Case {
    const char* name;
    std::string index;
    std::int32_t exitCode;
    std::size_t answers;
  };
  // Two outcomes are told apart. An index that is sound but does not list the app means no
  // notifications and exit code 0, while one that cannot be followed is a failure. In the fourth
  // case key reference 9 points beyond a table of three items.
  for (const auto& c : {
           Case{"root $null", archive({"$null"}, 0), 0, 0},
           Case{"no entry for the app",
                archive({"$null", "com.other", "x", archivedDictionary({PlistUID{1}}, {PlistUID{2}})}, 3), 0, 0},
           Case{"an entry that is a number",
                archive({"$null", "com.app", 5, archivedDictionary({PlistUID{1}}, {PlistUID{2}})}, 3), 1, 0},
           Case{"a key past the table", archive({"$null", "app", archivedDictionary({PlistUID{9}}, {PlistUID{1}})}, 2),
                1, 0},
           Case{"no property list", "garbage", 1, 0},
       }) {
    simplat::writeAtomically(root + "/Library.plist", c.index);
    auto result = list();
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(result.answers.size(), c.answers) << c.name;
    if (c.exitCode == 1) {
      EXPECT_EQ(result.error, "Could not locate the delivered notification store for com.app") << c.name;
    }
  }
}

// Reading a directory as a file fails in the read itself, while garbage is read but cannot be
// parsed. The log must name the right cause, even where the error given to the caller is the same
// for both.
TEST_F(DeliveredStore, AFileThatCannotBeReadIsNotCalledMalformed) {
  struct Case {
    const char* name;
    std::string unreadable;  ///< made a directory, which opens but does not read
    std::string garbage;     ///< holds bytes that are no property list
    std::string line;        ///< the start of the log line
    std::string error;
  };
  const std::string locate = "Could not locate the delivered notification store for com.app";
  for (const auto& c : {
           Case{"an index that is a directory", root + "/Library.plist", "",
                "[DeliveredNotifications] Library.plist could not be read: Is a directory", locate},
           Case{"an index of garbage", "", root + "/Library.plist",
                "[DeliveredNotifications] Library.plist is not a property list: ", locate},
           Case{"a store file that is a directory", records, "",
                "[DeliveredNotifications] DeliveredNotifications.plist could not be read: Is a directory",
                "Could not read a keyed archive from " + records},
       }) {
    // Gives each case an empty log, so a line from an earlier case cannot satisfy the search
    // below.
    GuestLog log;
    // Run again by hand because the case before may have replaced or deleted the index. It writes
    // a good one back.
    SetUp();
    // No records file is needed where the index is at fault, and the last case puts a directory at
    // this path. Removing a file that is absent is not an error here.
    fs::remove(records);
    if (!c.unreadable.empty()) {
      fs::remove(c.unreadable);
      fs::create_directory(c.unreadable);
    }
    if (!c.garbage.empty()) simplat::writeAtomically(c.garbage, "garbage");
    auto result = list();
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    auto lines = log.lines();
    // Matched by prefix, since the parser's own explanation follows the colon in the garbage case.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(c.line); }))
        << c.name << ": " << ::testing::PrintToString(lines);
    // The directory must be gone before the next pass, whose setup writes a regular file at the
    // index path.
    fs::remove_all(c.unreadable.empty() ? c.garbage : c.unreadable);
  }
}

TEST_F(DeliveredStore, ClearingRemovesOnlyTheAppsFile) {
  writeRecords({record({{"AppNotificationIdentifier", "a"}})});
  BridgeOutput output;
  EXPECT_EQ(DeliveredNotificationStore(root).clearNotifications("com.app", &output), 0);
  EXPECT_FALSE(fs::exists(records));
  EXPECT_TRUE(fs::exists(root + "/Library.plist"));
  // Clearing again with the file already gone still succeeds, so a repeated clear is harmless.
  EXPECT_EQ(DeliveredNotificationStore(root).clearNotifications("com.app", &output), 0);
  // Having no store directory at all is a failure, unlike a store with nothing to clear.
  EXPECT_EQ(DeliveredNotificationStore(std::nullopt).clearNotifications("com.app", &output), 1);
}

// A platform exception inside a notification-settings operation is logged
// with its reason before the command fails with it.
TEST(NotificationSettingsRaised, TheExceptionIsLoggedBeforeTheCommandFails) {
  struct Case {
    const char* name;
    std::optional<std::string> store;  ///< bulletinboard.json
    std::optional<std::string> action;
    std::string reason;  ///< what the exception says (its start)
    std::string error;   ///< what the bridge records (its start); empty: the setter alone
  };
  // The three cases raise at different depths: in a bare setter, while one section's value is
  // read, and while the section list is loaded. The last uses "[1]", which is valid JSON but not
  // the object with sections that the second case supplies.
  for (const auto& c : {
           Case{"a setter on a section without section info", std::nullopt, std::nullopt,
                "-[NSNull allowsNotifications]: unrecognized selector sent to instance", ""},
           Case{"a section value of the wrong type",
                R"({"sections":[{"sectionID":"com.app","allowsNotifications":"yes"}]})", "check",
                "The section info holds a value of the wrong type: ",
                "Could not read notification settings: The section info holds a value of the wrong type: "},
           Case{"a gateway that cannot read its sections", "[1]", "approve",
                "The settings gateway cannot read its sections",
                "Notification settings failed: The settings gateway cannot read its sections"},
       }) {
    // Must come before the settings file is written, because that file goes under the home this
    // object creates.
    GuestLog log;
    if (c.store) {
      fs::create_directories(log.home() / "simplat" / "platform");
      simplat::writeAtomically((log.home() / "simplat" / "platform" / "bulletinboard.json").string(), *c.store);
    }
    if (c.action) {
      BridgeOutput output;
      auto status = notificationSettingsAction(c.action, "com.app", &output);
      // Asserted, not just expected, because the status is dereferenced on the next step.
      ASSERT_TRUE(status) << c.name;
      auto result = output.finish(*status);
      EXPECT_EQ(result.exitCode, 1) << c.name;
      EXPECT_TRUE(result.error && result.error->starts_with(c.error)) << c.name << ": " << result.error.value_or("");
    } else {
      // Without an action the setter is called directly. The exception must not escape from it: it
      // returns false, and the log line checked below carries the reason.
      EXPECT_FALSE(VenmoorRuntime::QZNotificationSection(std::nullopt).setAllowsNotifications(true)) << c.name;
    }
    auto lines = log.lines();
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(),
                    [&](const auto& l) { return l.starts_with("[NotificationSettings] Command raised: " + c.reason); }))
        << c.name << ": " << ::testing::PrintToString(lines);
  }
}

// SpringBoard as a script: the status it reports before and after, and
// what each request answers.
class ScriptedSpringBoard final : public LockScreenRuntime {
 public:
  std::optional<LockScreenStatus> before, after;
  // Returned by both kinds of request. In the table further down, 0 goes on to check the status
  // afterwards, 1 is reported as a timeout and 2 as SpringBoard being unavailable.
  int outcome = 0;
  int requests = 0;
  std::optional<LockScreenStatus> currentStatus() override { return before; }
  // Ignores the wanted state and the time limit and returns at once, so no case really waits.
  std::optional<LockScreenStatus> statusAfterWaiting(bool, double) override { return after; }
  // The comma operator counts the request first and then returns the scripted outcome.
  int lock(double) override { return ++requests, outcome; }
  int requestUnlock() override { return ++requests, outcome; }
};

// The live center and removal service of a notification daemon that never
// answers: each wait runs out (after the short wait given) and the daemon's
// store stands in, with the line that says why.
TEST(DeliveredNotificationsLive, ASilentDaemonTimesOutAndTheStoreStandsIn) {
  // Comes first because the daemon's settings and its store are both placed under this home.
  GuestLog log;
  auto home = log.home().string();
  fs::create_directories(home + "/simplat/platform");
  simplat::writeAtomically(home + "/simplat/platform/usernotifications.json", R"({"silent":true})");
  auto root = simplat::NotificationStore::rootOf(home);
  // The title "Build" is what the listing must show, which proves that the answer came from the
  // store.
  simplat::NotificationStore::append(root, "com.app", {"n1", "Build", "", "green", "", 5.0});

  BridgeOutput listing;
  // The wait of 0.2 seconds keeps the test short, since a silent daemon always uses up the whole
  // of it.
  auto listed = listing.finish(deliveredNotificationsAction("delivered", "com.app", std::nullopt, 0.2, &listing));
  EXPECT_EQ(listed.exitCode, 0) << listed.error.value_or("");
  // Parsing the whole output as one document also checks the count: a second line would be
  // trailing content and make the parser throw.
  EXPECT_EQ(nlohmann::json::parse(listed.jsonLines())["title"], "Build");
  EXPECT_TRUE(log.contains("[DeliveredNotifications] Timed out reading notifications for com.app; reading the store"));

  BridgeOutput clearing;
  auto cleared =
      clearing.finish(deliveredNotificationsAction("clear-delivered", "com.app", std::nullopt, 0.2, &clearing));
  EXPECT_EQ(cleared.exitCode, 0) << cleared.error.value_or("");
  EXPECT_TRUE(
      log.contains("[DeliveredNotifications] usernotificationsd did not answer the removal for com.app; clearing "
                   "the store instead, which withdraws nothing already on screen"));
  // A store emptied by clearing still reads as a list with no entries, not as a missing value,
  // hence the assertion before the list is looked at.
  auto left = simplat::NotificationStore::read(root, "com.app");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A notification center as a script: what it answers, or what it raises.
class ScriptedCenter final : public VenmoorRuntime::UNNotificationCenter {
 public:
  std::vector<VenmoorRuntime::QZDeliveredNotificationValues> answer;
  std::optional<std::string> raises;
  int asked = 0;
  void getDeliveredNotifications(
      std::function<void(std::vector<VenmoorRuntime::QZDeliveredNotificationValues>)> completion) override {
    ++asked;
    // Raised before the completion is called, so the caller gets an exception and never an answer.
    if (raises) throw std::runtime_error(*raises);
    // Called on the caller's own thread before this method returns, so a scripted answer involves
    // no waiting.
    completion(answer);
  }
};

VenmoorRuntime::QZDeliveredNotificationValues shown(const std::string& identifier) {
  VenmoorRuntime::QZDeliveredNotificationValues values;
  values.identifier = identifier;
  values.title = "title " + identifier;
  return values;
}

TEST(DeliveredNotificationsWithCenter, OnlyDeliveredIsAnActionAndItRecordsNoFailure) {
  // Covers an action known elsewhere but not here, one that differs only in its capital letter,
  // and none at all. The last is logged as "(null)".
  for (const auto& action : std::vector<std::optional<std::string>>{"clear-delivered", "Delivered", std::nullopt}) {
    GuestLog log;
    auto center = std::make_shared<ScriptedCenter>();
    BridgeOutput output;
    auto result = output.finish(
        DeliveredNotificationsService::handleActionWithCenter(action, "com.app", center, std::nullopt, 1, &output));
    auto word = action.value_or("(null)");
    EXPECT_EQ(result.exitCode, 1) << word;
    // The refusal shows only in the exit code and the log. No error text is recorded, so whoever
    // relies on the result alone sees a failure without a reason.
    EXPECT_EQ(result.error, std::nullopt) << word;
    // The action is checked before the center is used, so a refused one has no effect there.
    EXPECT_EQ(center->asked, 0) << word;
    EXPECT_TRUE(log.contains("[DeliveredNotifications] Unknown action: " + word + ". Use delivered."))
        << ::testing::PrintToString(log.lines());
  }
}

TEST(DeliveredNotificationsWithCenter, ListsWhatTheGivenCenterAnswersOrTheStore) {
  struct Case {
    const char* name;
    bool center;
    std::vector<VenmoorRuntime::QZDeliveredNotificationValues> answer;
    std::optional<std::string> raises;
    std::optional<std::string> bundleID;
    std::int32_t exitCode;
    std::vector<std::string> reported;  ///< bundleID/identifier of each answer
    std::optional<std::string> error;
    std::string line;  ///< a log line that must be there (empty: none asked)
  };
  // Stands for a notification whose fields could not be read: it has no identifier and carries the
  // reason instead.
  auto unreadable = shown("b");
  unreadable.identifier.reset();
  unreadable.readError = "gone";
  // The stored notification is "s1" and the center's are "a", "b" and "c", so the identifiers
  // reported tell which source answered. An empty answer, an exception and a missing center all
  // fall back to the store with exit code 0. An unreadable notification does not: the readable
  // ones are reported, "a" and "c" of three, and the command fails.
  for (const auto& c : std::vector<Case>{
           {"two notifications", true, {shown("a"), shown("b")}, {}, "com.app", 0, {"com.app/a", "com.app/b"}, {}, ""},
           {"no bundle identifier", true, {shown("a")}, {}, std::nullopt, 0, {"/a"}, {}, ""},
           {"an empty answer",
            true,
            {},
            {},
            "com.app",
            0,
            {"com.app/s1"},
            {},
            "[DeliveredNotifications] Center reported none for com.app; reading the store"},
           {"a raised call",
            true,
            {},
            "boom",
            "com.app",
            0,
            {"com.app/s1"},
            {},
            "[DeliveredNotifications] getDeliveredNotificationsWithCompletionHandler: raised for com.app: boom; "
            "reading the store"},
           {"no center",
            false,
            {},
            {},
            "com.app",
            0,
            {"com.app/s1"},
            {},
            "[DeliveredNotifications] Timed out reading notifications for com.app; reading the store"},
           {"one of three unreadable",
            true,
            {shown("a"), unreadable, shown("c")},
            {},
            "com.app",
            1,
            {"com.app/a", "com.app/c"},
            "Could not read delivered notification: gone",
            "[DeliveredNotifications] 1 of 3 notifications for com.app could not be reported; failing rather than "
            "returning a short list"},
       }) {
    GuestLog log;
    auto root = (log.home() / "UserNotifications").string();
    // Present in every case, so one that must not use the store would show "s1" if it did.
    simplat::NotificationStore::append(root, "com.app", {"s1", "Stored", "", "", "", 1.0});
    // Stays null in the case without a center, which is then logged as a timeout.
    std::shared_ptr<ScriptedCenter> center;
    if (c.center) {
      center = std::make_shared<ScriptedCenter>();
      center->answer = c.answer;
      center->raises = c.raises;
    }
    BridgeOutput output;
    auto result = output.finish(
        DeliveredNotificationsService::handleActionWithCenter("delivered", c.bundleID, center, root, 1, &output));
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    std::vector<std::string> reported;
    for (const auto& answer : result.answers) {
      auto line = nlohmann::json::parse(answer.jsonLine());
      // Reading the bundle identifier as a string also checks its type. When none was given it
      // must be an empty string, which makes "/a", and a JSON null would throw.
      reported.push_back(line["bundleID"].get<std::string>() + "/" + line["identifier"].get<std::string>());
    }
    EXPECT_EQ(reported, c.reported) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.name << ": " << ::testing::PrintToString(log.lines());
    }
  }
}

TEST(LockScreenChange, DecidesFromTheStatusAndTheRequestsOutcome) {
  using S = LockScreenStatus;
  struct Case {
    const char* name;
    bool toLocked;
    std::optional<S> before, after;
    int outcome;
    int requests;
    std::string result;  ///< "locked"/"unlocked" or the error's text
  };
  // The first flag of a status is locked and the second says that there is a passcode. Cases with
  // 0 requests are settled by the first status alone: the goal is already met, the state is
  // unreadable, or a passcode stands in the way. A failed outcome is reported before the later
  // status matters, as the timeout case has none and still names the timeout. After outcome 0 the
  // change counts only if the later status confirms it.
  for (const auto& c : std::vector<Case>{
           {"already locked", true, S{true, false}, std::nullopt, 0, 0, "locked"},
           {"locks", true, S{false, false}, S{true, false}, 0, 1, "locked"},
           {"unreadable", true, std::nullopt, std::nullopt, 0, 0, "Could not read the lock state from SpringBoard"},
           {"passcode", false, S{true, true}, std::nullopt, 0, 0,
            "The device has a passcode, which an unlock cannot enter"},
           {"lock times out", true, S{false, false}, std::nullopt, 1, 1,
            "SpringBoard did not answer the lock request within 10 seconds"},
           {"unavailable", false, S{true, false}, std::nullopt, 2, 1,
            "SpringBoard cannot be asked to unlock the device"},
           {"not applied", true, S{false, false}, S{false, false}, 0, 1,
            "SpringBoard did not lock the device: it still reports it unlocked"},
           {"unlock not applied", false, S{true, false}, S{true, false}, 0, 1,
            "SpringBoard did not unlock the device: it still reports it locked"},
           {"unreadable after", false, S{true, false}, std::nullopt, 0, 1,
            "Could not read the lock state from SpringBoard after the unlock"}}) {
    ScriptedSpringBoard springBoard;
    springBoard.before = c.before, springBoard.after = c.after, springBoard.outcome = c.outcome;
    auto reached = LockScreenService::change(c.toLocked, springBoard);
    // Success and failure are folded into one string, so a wrong state and a wrong error text are
    // caught by the same comparison.
    EXPECT_EQ(reached ? (reached->locked ? "locked" : "unlocked") : reached.error().description(), c.result) << c.name;
    // Shows that SpringBoard is not asked when the first status already decides, and is asked
    // exactly once otherwise, with no retry after a failure.
    EXPECT_EQ(springBoard.requests, c.requests) << c.name;
  }
}

}  // namespace
}  // namespace VenmoorSupport

// Crash-report parsing (JSON and plain text), predicates, the store with its
// announcements, listeners, and the polling notifier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "FakeTools.hpp"
#include "QZControlCore/crashlog/CrashLogStore.hpp"

namespace QZControlCore {
namespace {

// These tests write crash reports as text, parse them, and follow the resulting records through
// predicates, the store, its listeners and the notifier. A JSON report is a header line followed
// by a body, while a plain one is a list of labelled lines. The store keeps one record for each
// file name and announces each new one, which is how a listener waiting on another thread wakes
// up. Tests that wait either cause the awaited record or request a stop through a stop_source,
// since a wait would otherwise not end.
std::string jsonReport(const std::string& body, const std::string& header = R"({"bug_type":"309"})") {
  return header + "\n" + body;
}
// The closing brace is left off on purpose, so a test can append more members and then close the
// object itself.
const std::string completeJson =
    R"({"procPath":"/X/Y.app/Y","procName":"Y","pid":42,"parentProc":"launchd_sim","parentPid":1)";

// Filler lines go between the process line and the rest, which pushes the other fields down. That
// is how the limit on the number of lines read is tested.
std::string plainReport(const std::string& processLine = "Process:   MyApp [1234]", std::size_t fillerLines = 0) {
  std::string text = processLine + "\n";
  for (std::size_t i = 0; i < fillerLines; ++i) text += "Filler: " + std::to_string(i) + "\n";
  return text +
         "Identifier:  com.x.my  extra\nParent Process:  launchd_sim [1]\nPath:  /A/My App.app/My\n"
         "Date/Time:  2024-03-01 10:20:30.500 +0100\n";
}

// The path is just a label here: the bytes are passed in directly and no file is read.
CrashLogInfoPtr parse(const std::string& text) { return CrashLogInfo::fromCrashLogData(dataFrom(text), "/r/a.ips"); }

TEST(CrashLogParsingTest, JsonReports) {
  auto basic = parse(jsonReport(completeJson + "}"));
  EXPECT_EQ(basic->identifier, "Y") << "the process name stands in for a missing bundle identifier";
  EXPECT_EQ(basic->processIdentifier, 42);
  EXPECT_TRUE(basic->processType.contains(CrashLogInfoProcessType::application));

  // When both identifiers are present the one inside bundleInfo wins; bundleID is used when there
  // is no bundleInfo.
  auto bundle = parse(jsonReport(completeJson + R"(,"bundleInfo":{"CFBundleIdentifier":"com.a"},"bundleID":"com.b"})"));
  EXPECT_EQ(bundle->identifier, "com.a");
  EXPECT_EQ(parse(jsonReport(completeJson + R"(,"bundleID":"com.b"})"))->identifier, "com.b");

  // The thread marked as triggered is the one described, so the symbol "no" from the first thread
  // must not appear. The image without a name takes up no index, which makes index 1 the third
  // entry. Index 9 has no image, and that frame shows its symbol alone.
  auto crashed = parse(jsonReport(
      completeJson +
      R"(,"exception":{"type":"EXC_CRASH","signal":"SIGABRT"},)"
      R"("usedImages":[{"name":"libsystem_kernel.dylib"},{"x":1},{"name":"AVeryLongImageNameOfThirtyChars"}],)"
      R"("threads":[{"frames":[{"symbol":"no"}]},{"triggered":true,"frames":[)"
      R"({"imageIndex":0,"symbol":"__pthread_kill"},{"imageIndex":1,"symbol":"main"},)"
      R"({"imageIndex":9,"symbol":"beyond"}]}],"captureTime":"2024-03-01 10:20:30.500 +0100"})"));
  EXPECT_EQ(crashed->exceptionDescription, "EXC_CRASH SIGABRT");
  // Image names are padded to 30 columns: the first has 22 characters and gets 8 blanks. The
  // second has 31, so it is neither padded nor cut.
  EXPECT_EQ(crashed->crashedThreadDescription,
            "libsystem_kernel.dylib        \t__pthread_kill\nAVeryLongImageNameOfThirtyChars\tmain\nbeyond");
  // The time is shown in UTC without its fraction, so 10:20:30.500 at +0100 becomes 09:20:30.
  EXPECT_EQ(defaultDateText(crashed->date), "2024-03-01 09:20:30 +0000");

  auto signalOnly = parse(jsonReport(completeJson + R"(,"exception":{"signal":"SIGSEGV"}})"));
  // Type and signal are joined with a blank even when the type is missing, hence the blank in
  // front.
  EXPECT_EQ(signalOnly->exceptionDescription, " SIGSEGV");

  EXPECT_EQ(errorOf([] { parse(jsonReport(R"({"procPath":"/x","procName":"Y","pid":1,"parentPid":1})")); }),
            "Missing parent process name in crash log");
  EXPECT_TRUE(errorOf([] { parse("{not json}"); }).starts_with("Could not parse crash string "));
}

TEST(CrashLogParsingTest, PlainTextReportsReadTheirFirstTwentyLines) {
  auto report = parse(plainReport());
  EXPECT_EQ(report->processName, "MyApp");
  EXPECT_EQ(report->processIdentifier, 1234);
  EXPECT_EQ(report->identifier, "com.x.my");
  EXPECT_EQ(report->executablePath, "/A/My") << "a path is cut at its first blank";
  EXPECT_EQ(defaultDateText(report->date), "2024-03-01 09:20:30 +0000");
  EXPECT_FALSE(report->exceptionDescription.has_value());

  // A process number that cannot be read becomes 0 and the report is still accepted. Without the
  // square brackets, though, the name cannot be found either and parsing fails.
  EXPECT_EQ(parse(plainReport("Process: MyApp [abc]"))->processIdentifier, 0);
  EXPECT_EQ(errorOf([] { parse(plainReport("Process: MyApp 12")); }), "Missing process name in crash log");
  EXPECT_EQ(errorOf([] { parse(plainReport("Process: MyApp [1]", 19)); }), "Missing identifier in crash log");

  // A report without a date gets the time of parsing, so it cannot be earlier than this moment.
  auto before = std::chrono::system_clock::now();
  auto undated = parse(
      "Process: A [1]\nIdentifier: a\nParent Process: p [1]\nPath: /Platforms/iPhoneSimulator.platform/x.app/a\n");
  EXPECT_GE(undated->date, before);
  // The path contains ".app" but lies inside the simulator platform, so the process counts as part
  // of the system.
  EXPECT_TRUE(undated->processType.contains(CrashLogInfoProcessType::system));
}

TEST(CrashLogParsingTest, BytesThatAreNotReports) {
  EXPECT_EQ(errorOf([] { CrashLogInfo::fromCrashLogData({}, "/r/a.ips"); }), "Crash file at /r/a.ips is empty");
  // The bytes 0xFF and 0xFE do not form valid UTF-8, so this fails before any field is looked for.
  EXPECT_EQ(errorOf([] {
              CrashLogInfo::fromCrashLogData({0xFF, 0xFE}, "/r/a.ips");
            }),
            "Could not extract string from /r/a.ips");
  // Both calls get a path that does not exist, but fromCrashLog reports the missing file while
  // readCrashLog reports the failed read.
  EXPECT_EQ(errorOf([] { CrashLogInfo::fromCrashLog("/nonexistent/a.ips"); }),
            "File does not exist at given crash path: /nonexistent/a.ips");
  EXPECT_EQ(errorOf([] { CrashLogInfo::readCrashLog("/nonexistent/a.ips"); }),
            "Could not read data from /nonexistent/a.ips");
  EXPECT_TRUE(CrashLogInfo::isParsableCrashLog(dataFrom(plainReport())));
  EXPECT_FALSE(CrashLogInfo::isParsableCrashLog(dataFrom("hello")));
}

// Builds a record without parsing anything. The file name, the date of 1000 seconds and the custom
// process type are fixed, so a predicate test varies just the field it is about.
CrashLogInfoPtr record(std::int32_t pid, std::string path, std::optional<std::string> coalition = std::nullopt,
                       TimePoint date = TimePoint(std::chrono::seconds(1000))) {
  return std::make_shared<const CrashLogInfo>("/r/" + std::string("a.ips"), std::move(path), "id", "p", pid, "pp", 1,
                                              date, CrashLogInfoProcessType{CrashLogInfoProcessType::custom},
                                              std::nullopt, std::nullopt, std::move(coalition));
}

TEST(CrashLogPredicateTest, DescriptionsAndMatches) {
  auto date = TimePoint(std::chrono::seconds(1000));
  auto r = record(42, "/Devices/ABC/data/App.app/App");
  // An empty conjunction is the same as "all", and one with a single member keeps that member's
  // description without brackets.
  EXPECT_EQ(CrashLogPredicate::allOf({}).description, "all");
  EXPECT_EQ(CrashLogPredicate::allOf({CrashLogPredicate::name("a.ips")}).description, "name == a.ips");
  auto both = CrashLogPredicate::processIdentifier(42) && CrashLogPredicate::name("a.ips");
  EXPECT_EQ(both.description, "(processIdentifier == 42 && name == a.ips)");
  EXPECT_TRUE(both.matches(*r));
  // The record's date equals the limit. older() includes the limit and newer() does not, so a
  // record exactly on it matches one of the two and not both.
  EXPECT_TRUE(CrashLogPredicate::older(date).matches(*r));
  EXPECT_FALSE(CrashLogPredicate::newer(date).matches(*r));
  EXPECT_EQ((!CrashLogPredicate::none()).description, "!(none)");
  // A simulator is recognised by its identifier in the executable path or in the coalition name.
  // The record for "DEF" has a path that says nothing, so just the coalition can match.
  EXPECT_TRUE(CrashLogPredicate::simulatorUDID("ABC").matches(*r));
  EXPECT_TRUE(
      CrashLogPredicate::simulatorUDID("DEF").matches(*record(1, "/x", "com.apple.CoreSimulator.SimDevice.DEF")));
  EXPECT_FALSE(CrashLogPredicate::simulatorUDID("DEF").matches(*record(1, "/x")));
}

TEST(CrashLogPredicateTest, ExecutablePathContainsLooksAtThePathAlone) {
  // The closing slash matters: it makes "App.app/" match a path inside that bundle and not one
  // inside "App.appex/".
  auto contains = CrashLogPredicate::executablePathContains("App.app/");
  EXPECT_EQ(contains.description, "executablePath contains App.app/");
  EXPECT_TRUE(contains.matches(*record(1, "/Devices/ABC/data/App.app/App")));
  EXPECT_FALSE(contains.matches(*record(1, "/Devices/ABC/data/App.appex/App")));
  EXPECT_FALSE(CrashLogPredicate::executablePathContains("DEF").matches(
      *record(1, "/x", "com.apple.CoreSimulator.SimDevice.DEF")))
      << "the coalition is no part of the path";
  EXPECT_EQ(
      (CrashLogPredicate::processIdentifier(1) && CrashLogPredicate::executablePathContains("/data/")).description,
      "(processIdentifier == 1 && executablePath contains /data/)");
}

class CrashLogStoreTest : public ::testing::Test {
 protected:
  // The store member is built before this body runs, so it receives its two directories before
  // they exist.
  CrashLogStoreTest() {
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
  }
  std::string writeReport(const std::filesystem::path& directory, const std::string& name, const std::string& text) {
    writeFile(directory / name, text);
    return (directory / name).string();
  }
  // An announcement has to be delivered before work returns to be counted. The counter is atomic
  // because work may ingest from several threads, and the observer is removed before the counter
  // goes out of scope.
  int countAnnouncements(const std::function<void()>& work) {
    std::atomic<int> count{0};
    auto token = NotificationCenter::defaultCenter().addObserver(CrashLogAppeared, [&](const std::any&) { ++count; });
    work();
    NotificationCenter::defaultCenter().removeObserver(token);
    return count;
  }
  // The order of these members matters: the paths are derived from the folder, and the store takes
  // the paths and the logger, so each must be declared before what uses it.
  TemporaryFolder folder;
  std::filesystem::path first = folder.path() / "home", second = folder.path() / "system";
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  CrashLogStore store{{first.string(), second.string()}, logger};
};

TEST_F(CrashLogStoreTest, IngestsEachNameOnceAndAnnouncesItOnce) {
  auto path = writeReport(first, "a.ips", jsonReport(completeJson + "}"));
  writeReport(second, "a.ips", jsonReport(completeJson + "}"));
  int announced = countAnnouncements([&] {
    EXPECT_NE(store.ingestCrashLog(path), nullptr);
    // A report counts as known by its file name and not by its full path, so the same name in the
    // other directory is a duplicate too. Duplicates give null without logging a failure.
    EXPECT_EQ(store.ingestCrashLog(path), nullptr);
    EXPECT_EQ(store.ingestCrashLog((second / "a.ips").string()), nullptr);
  });
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(logger->contains("Could not obtain crash info"));
  EXPECT_EQ(store.pruneCrashLogs(CrashLogPredicate::all()).size(), 1u);
  EXPECT_TRUE(store.ingestedCrashLogs(CrashLogPredicate::all()).empty());
  EXPECT_TRUE(std::filesystem::exists(path)) << "pruning leaves the files";
}

TEST_F(CrashLogStoreTest, ConcurrentIngestionOfOneReportAnnouncesItOnce) {
  auto path = writeReport(first, "b.ips", jsonReport(completeJson + "}"));
  std::atomic<int> stored{0};
  int announced = countAnnouncements([&] {
    std::vector<std::thread> threads;
    // Each thread adds 1 if it got a record. Checking for the name and adding it must be one step
    // inside the store, or two threads could both pass the check and the report would be announced
    // twice.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { stored += store.ingestCrashLog(path) != nullptr; });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(announced, 1);
}

TEST_F(CrashLogStoreTest, WritesReportDataOnlyUnderPlainNames) {
  auto bytes = dataFrom(plainReport());
  // The name becomes part of a path, so one with a slash or two dots in a row, or none at all, is
  // refused. This covers "a..crash" as well, though it would stay in the directory.
  for (std::string bad : {"../escape.crash", "sub/x.crash", "..", "", "a..crash"}) {
    EXPECT_EQ(store.ingestCrashLogData(bytes, bad), nullptr) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape.crash"));
  // Data that does not parse is refused without claiming the name, so the next call can still
  // store a real report as "x.crash". It goes into the first of the store's directories.
  EXPECT_EQ(store.ingestCrashLogData(dataFrom("not a report"), "x.crash"), nullptr);
  auto stored = store.ingestCrashLogData(bytes, "x.crash");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->crashPath, (first / "x.crash").string());
  EXPECT_EQ(store.ingestCrashLogData(bytes, "x.crash"), nullptr);
}

TEST_F(CrashLogStoreTest, ListenersSeeOnlyLaterMatchingRecordsAndCanBeCancelled) {
  store.ingestCrashLog(writeReport(first, "early.ips", jsonReport(completeJson + "}")));
  // The listener is registered here, before the other thread calls next(), so a report that
  // arrives before that thread starts waiting is not missed. The report "other.ips" must not wake
  // it.
  auto listener = store.listenForNextCrashLog(CrashLogPredicate::name("late.ips"));
  auto waiting = std::async(std::launch::async, [&] { return listener->next(); });
  store.ingestCrashLog(writeReport(first, "other.ips", jsonReport(completeJson + "}")));
  store.ingestCrashLog(writeReport(first, "late.ips", jsonReport(completeJson + "}")));
  EXPECT_EQ(waiting.get()->name(), "late.ips");
  // The listener keeps the record it found, so a second next() returns it again at once.
  EXPECT_EQ(listener->next()->name(), "late.ips");

  std::stop_source stop;
  // The predicate matches nothing, so the stop request is the one thing that can end this wait.
  // The exception crosses from the other thread through the future.
  auto cancelled =
      std::async(std::launch::async, [&] { return store.nextCrashLog(CrashLogPredicate::none(), stop.get_token()); });
  stop.request_stop();
  EXPECT_THROW(cancelled.get(), CancellationError);
}

// The time is split into whole seconds and the nanoseconds left over, as utimensat expects, and is
// used for both access and modification time. The function must return void because ASSERT_EQ
// leaves with a plain return.
void setModificationTime(const std::string& path, TimePoint when) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2] = {{since / 1000000000, since % 1000000000}, {since / 1000000000, since % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(CrashLogStoreTest, ScansReportsModifiedSinceADate) {
  auto threshold = std::chrono::system_clock::now() - std::chrono::hours(1);
  // The two reports sit on either side of the limit: one is a millisecond too old and is left out,
  // the other is exactly on it and is included.
  setModificationTime(writeReport(first, "old.ips", jsonReport(completeJson + "}")),
                      threshold - std::chrono::milliseconds(1));
  setModificationTime(writeReport(first, "exact.crash", plainReport()), threshold);
  // Both files are new enough. The first has a fitting extension but does not parse, so it is
  // logged and skipped without stopping the scan; the second would parse, but its extension keeps
  // it out.
  writeReport(second, "broken.ips", "{}");
  writeReport(second, "notes.txt", plainReport());
  auto found = CrashLogInfo::crashInfo(threshold, logger, {first.string(), second.string()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->name(), "exact.crash");
  EXPECT_TRUE(logger->contains("Error parsing log Missing process name in crash log"));
}

TEST_F(CrashLogStoreTest, EachNotifierWaitKeepsItsOwnThreshold) {
  CrashLogNotifier notifier(logger, {first.string(), second.string()});
  auto before = notifier.sinceDate();
  std::stop_source stopA, stopB;
  auto waitA = std::async(std::launch::async,
                          [&] { return notifier.nextCrashLog(CrashLogPredicate::name("r.ips"), stopA.get_token()); });
  // Starting a wait moves the notifier's date forward, so a later date is the sign that the other
  // thread has begun. Without this pause the two waits could start in either order and the dates
  // below would mean nothing.
  ASSERT_TRUE(eventually([&] { return notifier.sinceDate() > before; }));
  auto thresholdA = notifier.sinceDate();
  auto waitB = std::async(std::launch::async,
                          [&] { return notifier.nextCrashLog(CrashLogPredicate::none(), stopB.get_token()); });
  ASSERT_TRUE(eventually([&] { return notifier.sinceDate() > thresholdA; }));
  auto thresholdB = notifier.sinceDate();

  // A report modified after A began waiting but before B did is still new to A.
  auto path = writeReport(first, "r.ips", jsonReport(completeJson + "}"));
  // The file was written after both waits began, so its time is moved back to halfway between the
  // two dates. If the waits shared the latest date, the report would look too old and A would go
  // on waiting.
  setModificationTime(path, thresholdA + (thresholdB - thresholdA) / 2);
  // The time limit turns a report that is never noticed into a failed check here, ahead of a get()
  // that would block.
  ASSERT_EQ(waitA.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waitA.get()->name(), "r.ips");
  EXPECT_NE(notifier.store().ingestedCrashLog("r.ips"), nullptr);
  // B's predicate matches nothing, so it must be stopped before its result is asked for.
  stopB.request_stop();
  EXPECT_THROW(waitB.get(), CancellationError);
}

}  // namespace
}  // namespace QZControlCore

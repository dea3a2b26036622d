// A simulator's crash logs, file containers and location.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "BootedSimulator.hpp"
#include "QZSimulatorControl/data/SimulatorCrashLogCommands.hpp"
#include "QZSimulatorControl/data/SimulatorFileCommands.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::CrashLogPredicate;
using QZControlCore::errorOf;
using testing::bootedSimulator;

// Builds the header of a crash report, which is as much as these tests need. Every report names
// the same process, identifier and parent, so the executable path and the pid are what set one
// apart from another. A pid of 77 gives the first line "Process: Counter [77]".
std::string crashReport(const std::string& executable, int pid) {
  return "Process: Counter [" + std::to_string(pid) + "]\nPath: " + executable +
         "\nIdentifier: com.zembra.Counter\nParent Process: launchd_sim [1]\n";
}

// Drops two reports that differ in where their executable lives, then reads and prunes through the
// simulator. Pruning has to take the one and leave the other.
TEST(CrashLogs, ADroppedReportIsListedAndOnlyThisSimulatorsArePruned) {
  auto simulator = bootedSimulator();
  auto reports = QZControlCore::CrashLogInfo::diagnosticReportsPaths().front();
  // An ofstream does not create missing directories. Without this step the writes below would fail
  // silently and the list would come back empty.
  std::filesystem::create_directories(reports);
  auto ours = reports + "/Counter-1.crash", foreign = reports + "/Other-1.crash";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the crash logs are read. The path lies under the simulator's data directory, which
  // makes the report one of its own.
  std::ofstream(ours) << crashReport(
      *simulator->dataDirectory() + "/Containers/Bundle/Application/X/Counter.app/Counter", 77);
  std::ofstream(foreign) << crashReport("/Applications/Other.app/Other", 78);

  // Read anew: the shared simulator's crash logs may have been read (and
  // cached) by an earlier test, before this report was dropped.
  auto crashes = simulator->crashLog()->crashes(CrashLogPredicate::processIdentifier(77), false);
  // An ASSERT, since the next line indexes the first element.
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]->crashPath, ours);

  // The predicate takes any crash, so a single pruned report shows that the simulator itself
  // narrows the choice. The count also needs no other report of this simulator to be lying around,
  // which is why the next test prunes at its end.
  auto pruned = simulator->crashLog()->prune(CrashLogPredicate::all());
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_EQ(errorOf([&] { simulator->crashLog()->withFiles([](auto&) {}); }),
            "crashLogFiles not supported on simulators");
}

TEST(CrashLogs, ACrashReportedAfterTheCallIsHandedToTheWaitingCaller) {
  auto simulator = bootedSimulator();
  auto reports = QZControlCore::CrashLogInfo::diagnosticReportsPaths().front();
  std::filesystem::create_directories(reports);
  // The call blocks until a crash arrives, so it needs a thread of its own. With a deferred launch
  // it would not start until get(), and the loop below would never see it ready.
  auto waiting = std::async(std::launch::async, [&] {
    return simulator->crashLog()->notifyOfCrash(CrashLogPredicate::processIdentifier(91));
  });
  // Reports keep coming until the caller has one: the first may land before
  // the call noted its start.
  auto executable = *simulator->dataDirectory() + "/Containers/Bundle/Application/Y/Counter.app/Counter";
  // Same executable but pid 92: the waiting caller asked for 91 and must not be given this one.
  std::ofstream(reports + "/Counter-other.crash") << crashReport(executable, 92);
  // Waits 100 ms a round for at most 300 rounds, about half a minute. The round number goes into
  // the file name, so each round drops a new report instead of rewriting an old one.
  for (int n = 0; waiting.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && n < 300; ++n)
    std::ofstream(reports + "/Counter-91-" + std::to_string(n) + ".crash") << crashReport(executable, 91);
  // Tells a finished call from a loop that ran out of rounds. Without it, get() could block
  // forever.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto crash = waiting.get();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->processIdentifier, 91);
  // Which round's report is handed over depends on timing, so just the common prefix is checked.
  EXPECT_TRUE(crash->crashPath.starts_with(reports + "/Counter-91-")) << crash->crashPath;
  simulator->crashLog()->prune(CrashLogPredicate::all());
}

TEST(Files, AFileRoundTripsThroughAnAppContainer) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  apps->install(testing::makeCounterApp(folder.path(), "com.zembra.Files"));
  // The file is written to the host folder first, then goes into the container and comes back out
  // under another directory.
  simplat::writeAtomically((folder.path() / "in.txt").string(), "counted\n");
  auto files = simulator->file();
  std::string copied;
  files->withContainerApplication("com.zembra.Files", [&](QZControlCore::AsyncFileContainer& container) {
    // The second argument names a directory: the file keeps its own name and becomes
    // Documents/in.txt, the path the next call reads.
    container.copyFromHost((folder.path() / "in.txt").string(), "Documents");
    // The destination is a directory too. The call returns that directory, not the path of the
    // copied file inside it.
    copied = container.copyFromContainer("Documents/in.txt", (folder.path() / "out").string());
  });
  EXPECT_EQ(copied, (folder.path() / "out").string());
  EXPECT_EQ(QZControlCore::readFile(folder.path() / "out" / "in.txt"), "counted\n");
  std::vector<std::string> listed;
  // An empty path lists the top level, where the applications appear under their bundle
  // identifiers. The check looks for one name because the shared simulator may hold other
  // applications.
  files->withApplicationContainers([&](auto& container) { listed = container.contentsOfDirectory(""); });
  EXPECT_NE(std::find(listed.begin(), listed.end(), "com.zembra.Files"), listed.end());
  // The body fails the test when entered, so the refusal has to come before any container is
  // handed out.
  EXPECT_EQ(errorOf([&] { files->withWallpaper([](auto&) { FAIL(); }); }),
            "withWallpaper(body:) not supported on simulators");
  apps->uninstall("com.zembra.Files");
}

/// A Counter app whose entitlements list the app groups.
std::string makeGroupedApp(const std::filesystem::path& directory, const std::string& bundleID,
                           const std::vector<std::string>& groups) {
  auto app = testing::makeCounterApp(directory, bundleID);
  std::string listed;
  // Two groups "a" and "b" become "<string>a</string><string>b</string>", which is placed inside
  // the array below. Names are inserted as they are, so they must not contain XML markup.
  for (const auto& group : groups) listed += "<string>" + group + "</string>";
  simplat::writeAtomically(app + "/archived-expanded-entitlements.xcent", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>com.apple.security.application-groups</key><array>)" + listed + R"(</array>
</dict></plist>
)");
  return app;
}

TEST(Files, AppGroupsAreSharedListedOnceAndGoWithTheirLastApp) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  // The first application claims both groups and the second just the shared one, so removing the
  // first should take away group.com.zembra.a alone.
  apps->install(
      makeGroupedApp(folder.path() / "a", "com.zembra.GroupA", {"group.com.zembra.shared", "group.com.zembra.a"}));
  apps->install(makeGroupedApp(folder.path() / "b", "com.zembra.GroupB", {"group.com.zembra.shared"}));
  simplat::writeAtomically((folder.path() / "note.txt").string(), "shared\n");
  auto files = simulator->file();
  // The groups as the container maps them to host directories.
  auto groups = [&] {
    std::map<std::string, std::string> mapping;
    // Without a mapping the result stays an empty map. Each call asks the container again, so it
    // shows the state after the latest install or uninstall.
    files->withGroupContainers([&](auto& container) { mapping = container.pathMapping().value_or(mapping); });
    return mapping;
  };

  std::vector<std::string> top, inShared;
  files->withGroupContainers([&](QZControlCore::AsyncFileContainer& container) {
    top = container.contentsOfDirectory("");
    container.copyFromHost((folder.path() / "note.txt").string(), "group.com.zembra.shared/Library");
    inShared = container.contentsOfDirectory("group.com.zembra.shared/Library");
  });
  // The listing's order is not relied on. The comparison is exact, so the shared group must appear
  // once although two applications claim it.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"group.com.zembra.a", "group.com.zembra.shared"}));
  EXPECT_NE(std::find(inShared.begin(), inShared.end(), "note.txt"), inShared.end());
  // Indexing a missing group yields an empty string, which then fails the prefix check. The value
  // is copied out before the temporary map goes away, and is kept to compare paths after the
  // reinstall.
  auto shared = groups()["group.com.zembra.shared"];
  EXPECT_TRUE(shared.starts_with(*simulator->dataDirectory() + "/Containers/Shared/AppGroup/")) << shared;
  EXPECT_EQ(QZControlCore::readFile(shared + "/Library/note.txt"), "shared\n");

  // The group outlives the first of its apps and a reinstall of the other,
  // and goes with the last.
  apps->uninstall("com.zembra.GroupA");
  apps->install(makeGroupedApp(folder.path() / "b", "com.zembra.GroupB", {"group.com.zembra.shared"}));
  // Compares the host path as well as the name: the group must still be the same directory, not a
  // new one under the same identifier.
  EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"group.com.zembra.shared", shared}}));
  EXPECT_EQ(QZControlCore::readFile(shared + "/Library/note.txt"), "shared\n");
  apps->uninstall("com.zembra.GroupB");
  EXPECT_TRUE(groups().empty());
  EXPECT_FALSE(std::filesystem::exists(shared));
}

TEST(Location, LatitudeAndLongitudeReachTheDeviceInTheirOrder) {
  auto simulator = bootedSimulator();
  // Longitude comes first in this call. The two values differ, so a swap on the way would show up
  // as a latitude of 2.35.
  simulator->location()->set(2.35, 48.85);
  auto location =
      nlohmann::json::parse(QZControlCore::readFile(*simulator->dataDirectory() + "/simplat/location.json"));
  EXPECT_EQ(location["latitude"], 48.85);
  EXPECT_EQ(location["longitude"], 2.35);
}

}  // namespace
}  // namespace QZSimulatorControl

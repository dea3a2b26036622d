// A simulator's crash logs, file containers and location.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "BootedSimulator.hpp"
#include "QZSimulatorControl/data/SimulatorCrashLogCommands.hpp"
#include "QZSimulatorControl/data/SimulatorFileCommands.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::CrashLogPredicate;
using QZControlCore::errorOf;
using testing::bootedSimulator;

std::string crashReport(const std::string& executable, int pid) {
  return "Process: Counter [" + std::to_string(pid) + "]\nPath: " + executable +
         "\nIdentifier: com.zembra.Counter\nParent Process: launchd_sim [1]\n";
}

TEST(CrashLogs, ADroppedReportIsListedAndOnlyThisSimulatorsArePruned) {
  auto simulator = bootedSimulator();
  auto reports = QZControlCore::CrashLogInfo::diagnosticReportsPaths().front();
  std::filesystem::create_directories(reports);
  auto ours = reports + "/Counter-1.crash", foreign = reports + "/Other-1.crash";
  std::ofstream(ours) << crashReport(
      *simulator->dataDirectory() + "/Containers/Bundle/Application/X/Counter.app/Counter", 77);
  std::ofstream(foreign) << crashReport("/Applications/Other.app/Other", 78);

  auto crashes = simulator->crashLog()->crashes(CrashLogPredicate::processIdentifier(77), true);
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]->crashPath, ours);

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
  auto waiting = std::async(std::launch::async, [&] {
    return simulator->crashLog()->notifyOfCrash(CrashLogPredicate::processIdentifier(91));
  });
  // Reports keep coming until the caller has one: the first may land before
  // the call noted its start.
  auto executable = *simulator->dataDirectory() + "/Containers/Bundle/Application/Y/Counter.app/Counter";
  std::ofstream(reports + "/Counter-other.crash") << crashReport(executable, 92);
  for (int n = 0; waiting.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && n < 300; ++n)
    std::ofstream(reports + "/Counter-91-" + std::to_string(n) + ".crash") << crashReport(executable, 91);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto crash = waiting.get();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->processIdentifier, 91);
  EXPECT_TRUE(crash->crashPath.starts_with(reports + "/Counter-91-")) << crash->crashPath;
  simulator->crashLog()->prune(CrashLogPredicate::all());
}

TEST(Files, AFileRoundTripsThroughAnAppContainer) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  apps->install(testing::makeCounterApp(folder.path(), "com.zembra.Files"));
  simplat::writeAtomically((folder.path() / "in.txt").string(), "counted\n");
  auto files = simulator->file();
  std::string copied;
  files->withContainerApplication("com.zembra.Files", [&](QZControlCore::AsyncFileContainer& container) {
    container.copyFromHost((folder.path() / "in.txt").string(), "Documents");
    copied = container.copyFromContainer("Documents/in.txt", (folder.path() / "out").string());
  });
  EXPECT_EQ(copied, (folder.path() / "out").string());
  EXPECT_EQ(QZControlCore::readFile(folder.path() / "out" / "in.txt"), "counted\n");
  std::vector<std::string> listed;
  files->withApplicationContainers([&](auto& container) { listed = container.contentsOfDirectory(""); });
  EXPECT_NE(std::find(listed.begin(), listed.end(), "com.zembra.Files"), listed.end());
  EXPECT_EQ(errorOf([&] { files->withWallpaper([](auto&) { FAIL(); }); }),
            "withWallpaper(body:) not supported on simulators");
  apps->uninstall("com.zembra.Files");
}

TEST(Location, LatitudeAndLongitudeReachTheDeviceInTheirOrder) {
  auto simulator = bootedSimulator();
  simulator->location()->set(2.35, 48.85);
  auto location =
      nlohmann::json::parse(QZControlCore::readFile(*simulator->dataDirectory() + "/simplat/location.json"));
  EXPECT_EQ(location["latitude"], 48.85);
  EXPECT_EQ(location["longitude"], 2.35);
}

}  // namespace
}  // namespace QZSimulatorControl

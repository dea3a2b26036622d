// Debugging from the host: debugserver attached to an application launched
// waiting for a debugger, the waiting application ended when the server
// cannot start, and DAP servers run from the data directory only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "BootedSimulator.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/subprocess/InputSource.hpp"
#include "QZSimulatorControl/application/SimulatorDebugServerCommands.hpp"

namespace QZSimulatorControl {
namespace {

namespace fs = std::filesystem;
using QZControlCore::errorOf;
using QZControlCore::eventually;
using testing::bootedSimulator;

// Creates the parent directories, since the target may be the first file there, and sets mode 0755
// after writing, because a script without the executable bit cannot be started.
void writeScript(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  simplat::writeAtomically(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Installs a fresh application for each test and puts a script where the debug server is expected.
// Members are initialised in declaration order, so the simulator must stay ahead of what is built
// from it, and the folder ahead of the arguments file.
class DebugServer : public ::testing::Test {
 protected:
  std::shared_ptr<Simulator> simulator = bootedSimulator();
  std::shared_ptr<QZControlCore::ApplicationCommands> apps = simulator->application();
  QZControlCore::TemporaryFolder folder;
  std::string serverPath = SimulatorDebugServerCommands(simulator).debugServerPath();
  std::string argumentsFile = (folder.path() / "debugserver.args").string();
  QZControlCore::BundleDescriptor counter{"Counter", "com.zembra.Debugged", "", std::nullopt};

  void SetUp() override { apps->install(testing::makeCounterApp(folder.path(), "com.zembra.Debugged")); }
  void TearDown() override {
    // A test may leave the application waiting or already ended, so it is killed only if still
    // running, and before the uninstall.
    if (apps->running().contains("com.zembra.Debugged")) apps->kill("com.zembra.Debugged");
    apps->uninstall("com.zembra.Debugged");
    fs::remove(serverPath);
  }
};

TEST_F(DebugServer, AttachesToTheWaitingApplicationUntilCancelled) {
  // The script records its arguments, then exec turns the shell into the sleep, so the server
  // remains a single process that lives until it is cancelled.
  writeScript(serverPath, "echo \"$@\" > " + argumentsFile + "\nexec sleep 60\n");
  auto server = simulator->debugServer()->launch(counter, 4567);
  EXPECT_EQ(server->lldbBootstrapCommands(), std::vector<std::string>{"process connect connect://localhost:4567"});
  auto pid = apps->processID("com.zembra.Debugged");
  // The shell creates the file before echo writes to it, so existence alone is not enough and the
  // size is checked too.
  EXPECT_TRUE(eventually([&] { return fs::exists(argumentsFile) && fs::file_size(argumentsFile) > 0; }));
  EXPECT_EQ(QZControlCore::readFile(argumentsFile), "localhost:4567 --attach " + std::to_string(pid) + "\n");

  // The application is running: a second launch is refused before any server starts.
  fs::remove(argumentsFile);
  EXPECT_NE(errorOf([&] { simulator->debugServer()->launch(counter, 4568); }), "");
  EXPECT_FALSE(fs::exists(argumentsFile));
  server->cancel();
}

TEST_F(DebugServer, AServerThatCannotStartEndsTheWaitingApplication) {
  // With nothing at the server's path the launch fails, and the application that was started to
  // wait for it must not stay behind.
  fs::remove(serverPath);
  EXPECT_NE(errorOf([&] { simulator->debugServer()->launch(counter, 4567); }), "");
  EXPECT_TRUE(eventually([&] { return !apps->running().contains("com.zembra.Debugged"); }));
}

TEST(DapServer, RunsFromTheDataDirectoryWithAFreshLogPerRun) {
  auto simulator = bootedSimulator();
  auto data = *simulator->dataDirectory();
  // The script waits for one line, echoes it with its log path and two host variables, and stays
  // alive. Input "hi" gives "hi <log path> []" when neither variable is set.
  writeScript(data + "/tools/dap", "read line\necho \"$line $LLDBVSCODE_LOG [$HOME$SIMPLAT_ROOT]\"\nexec sleep 60\n");
  SimulatorDapServerCommand dap(simulator);
  std::vector<std::string> logs;
  for (int run = 0; run < 2; ++run) {
    auto input = QZControlCore::InputSource::make();
    auto out = std::make_shared<QZControlCore::AccumulatingBuffer>();
    dap.withServer("tools/dap", input, out, [&](QZControlCore::RunningSubprocess&) {
      input->write({'h', 'i', '\n'});
      std::string line;
      // A failed ASSERT in a lambda leaves just that lambda, so the number of logs is checked
      // again after the loop.
      ASSERT_TRUE(eventually([&] {
        for (const auto& each : out->lines())
          if (each.starts_with("hi ")) line = each;
        return !line.empty();
      }));
      // Cuts the path out between the "hi " prefix and the last space. For "hi /d/a []" the last
      // space is at index 7, so 4 characters from index 3 give "/d/a".
      logs.push_back(line.substr(3, line.rfind(' ') - 3));
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), "[]") << "nothing of the host's environment is passed";
    });
  }
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0], logs[1]);
  for (const auto& log : logs) {
    EXPECT_EQ(fs::path(log).parent_path(), simulator->coreSimulatorLogsDirectory() + "/dap");
    EXPECT_TRUE(fs::exists(log));
  }
}

TEST(DapServer, OnlyPathsInsideTheDataDirectoryRun) {
  auto simulator = bootedSimulator();
  auto data = *simulator->dataDirectory();
  writeScript(data + "/tools/dap", "exit 0\n");
  fs::create_directories(data + "/links");
  // Creating a symlink fails if the name is taken, so one left by an earlier run is removed first.
  fs::remove(data + "/links/out");
  fs::create_symlink("/bin/sh", data + "/links/out");
  SimulatorDapServerCommand dap(simulator);
  // The link lies inside the data directory but leads to /bin/sh outside it. The path with ".." is
  // refused even though it resolves to the script written above.
  for (const std::string path : {"/bin/sh", "../../bin/sh", "tools/../tools/dap", "links/out", "tools/missing", ""}) {
    EXPECT_EQ(
        errorOf([&] { dap.withServer(path, QZControlCore::InputSource::make(), nullptr, [](auto&) { FAIL(); }); }),
        SimulatorDapServerError::invalidServerPath(path).description());
  }
}

}  // namespace
}  // namespace QZSimulatorControl

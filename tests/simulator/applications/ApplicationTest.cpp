// Applications in a booted simulated device: install, launch with the
// output reaching a consumer, the running table that launchctl lists,
// termination through the handle, a launch that waits for a debugger,
// uninstall; and the records and texts
// around them.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "BootedSimulator.hpp"
#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/subprocess/ProcStat.hpp"
#include "QZControlCore/subprocess/ProcessFetcher.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchedApplication.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::ApplicationLaunchConfiguration;
using QZControlCore::ApplicationLaunchMode;
using QZControlCore::ApplicationOutput;
using QZControlCore::errorOf;
using QZControlCore::eventually;
using testing::bootedSimulator;
using testing::counterBundleID;

// The initialiser runs before main, which registers the simulated world in time for the first
// test. GoogleTest owns the environment and deletes it, so nothing here may.
const auto* world = ::testing::AddGlobalTestEnvironment(new SimulatedWorld);

// Standard output goes to the given consumer and standard error is dropped. The false in fifth
// place is the flag that makes an app wait for a debugger; the debugger test below passes true
// there.
ApplicationLaunchConfiguration counterLaunch(QZControlCore::ConsumerPtr out, ApplicationLaunchMode mode) {
  return {counterBundleID,
          "Counter",
          {},
          {},
          false,
          ApplicationOutput::consumer(std::move(out)),
          ApplicationOutput::nullDevice(),
          mode};
}

// Matches the start of a line only, so callers can leave out the changing end, such as the pid in
// "Counter started (pid 12)".
bool hasLine(const QZControlCore::AccumulatingBuffer& buffer, const std::string& prefix) {
  for (const auto& line : buffer.lines()) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Walks one app through its whole life on the shared device. It has to uninstall the app at the
// end, as the count of one installed app holds only if other tests leave nothing behind.
TEST(Applications, InstallLaunchListTerminateUninstall) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  auto installed = apps->install(testing::makeCounterApp(folder.path()));
  EXPECT_EQ(installed.bundle.identifier(), counterBundleID);
  EXPECT_EQ(installed.installType, QZControlCore::ApplicationInstallType::user);
  ASSERT_TRUE(installed.dataContainer);
  EXPECT_TRUE(std::filesystem::is_directory(*installed.dataContainer));
  EXPECT_EQ(apps->installed().size(), 1u);

  auto out = std::make_shared<QZControlCore::AccumulatingBuffer>();
  auto launched = apps->launch(counterLaunch(out, ApplicationLaunchMode::failIfRunning));
  auto pid = launched->processIdentifier();
  // The app writes from its own process, so its first line may arrive after launch has returned;
  // hence the polling.
  EXPECT_TRUE(eventually([&] { return hasLine(*out, "Counter started (pid " + std::to_string(pid) + ")"); }));
  EXPECT_TRUE(
      testing::sharedLogger()->contains("Launched Application com.zembra.Counter with pid " + std::to_string(pid)));

  EXPECT_EQ(apps->running(), (std::map<std::string, std::int32_t>{{counterBundleID, pid}}));
  EXPECT_EQ(apps->processID(counterBundleID), pid);
  auto services = simulator->launchCtl()->listServices();
  // The job is looked up by pid because its name has a part after the bracket that the test can't
  // know in advance.
  auto job = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.second == pid; });
  ASSERT_NE(job, services.end());
  EXPECT_TRUE(job->first.starts_with("UIKitApplication:com.zembra.Counter["));
  EXPECT_EQ(simulator->launchCtl()->serviceName(pid), job->first);

  // In this mode a second launch is refused while the first runs, and the text names the pid of
  // the running one.
  EXPECT_EQ(errorOf([&] { apps->launch(counterLaunch(out, ApplicationLaunchMode::failIfRunning)); }),
            "App 'com.zembra.Counter' can't be launched as it is already running (PID=" + std::to_string(pid) + ")");

  launched->terminate();
  // An end brought about through the handle is reported as a cancellation, unlike an app that
  // exits by itself, where the wait simply returns.
  EXPECT_THROW(launched->waitForTermination(), QZControlCore::CancellationError);
  auto handle = std::dynamic_pointer_cast<SimulatorLaunchedApplication>(launched);
  EXPECT_TRUE(handle->description().ends_with(" | Exited true"));
  EXPECT_TRUE(out->finishedConsuming()->hasHappened());
  // The running table may lag behind the handle, so an empty table is waited for and not expected
  // at once.
  EXPECT_TRUE(eventually([&] { return apps->running().empty(); }));

  apps->uninstall(counterBundleID);
  EXPECT_TRUE(apps->installed().empty());
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this prefix. The rest is the underlying error and is left open.
  EXPECT_EQ(errorOf([&] {
              apps->launch(counterLaunch(out, ApplicationLaunchMode::failIfRunning));
            }).rfind("App com.zembra.Counter can't be launched as it isn't installed: Error Domain=", 0),
            0u);
}

// The app is told to exit at once, so the handle has to finish without a kill. The wait returns
// normally both before and after the late terminate, which must not turn a finished run into a
// cancelled one.
TEST(Applications, AnAppThatEndsByItselfFinishesItsHandle) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  apps->install(testing::makeCounterApp(folder.path(), "com.zembra.Quick"));
  auto out = std::make_shared<QZControlCore::AccumulatingBuffer>();
  ApplicationLaunchConfiguration configuration{"com.zembra.Quick",
                                               std::nullopt,
                                               {"--exit", "0"},
                                               {},
                                               false,
                                               ApplicationOutput::consumer(out),
                                               ApplicationOutput::nullDevice(),
                                               ApplicationLaunchMode::relaunchIfRunning};
  auto launched = apps->launch(configuration);
  launched->waitForTermination();
  EXPECT_TRUE(hasLine(*out, "Counter started"));
  launched->terminate();  // already ended: kills nothing
  launched->waitForTermination();
  apps->uninstall("com.zembra.Quick");
}

/// Reports every process as gone, as when the app exits just before the kill.
class GoneProcesses final : public QZControlCore::ProcessFetcher {
 public:
  // Lets the test wait until the terminator has looked for the process. A promise can be fulfilled
  // only once, so a second lookup would throw std::future_error.
  std::promise<void> asked;
  std::optional<QZControlCore::RunningProcessInfo> processInfo(std::int32_t) override {
    asked.set_value();
    return std::nullopt;
  }
};

// Fixes the order of a race: the terminator is told that the process is gone while the child still
// lives, and only then does the child exit. The handle must report a normal end and no
// cancellation.
TEST(Applications, ATerminateThatFindsTheAppGoneLeavesItsEndItsOwn) {
  // The child blocks reading this pipe until the last write end is closed, which gives the parent
  // control over the moment it exits.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  // The child must close its own copy of the write end first; otherwise its read would never see
  // the end of the pipe.
  if (child == 0) {
    ::close(release[1]);
    char byte;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  auto gone = std::make_shared<GoneProcesses>();
  auto asked = gone->asked.get_future();
  QZControlCore::ProcessTerminator terminator(QZControlCore::ProcessTerminator::Configuration::defaultConfiguration(),
                                              gone, simplat::Dispatch::mainQueue(), nullptr);
  auto handle = SimulatorLaunchedApplication::make(counterLaunch(nullptr, ApplicationLaunchMode::failIfRunning), {},
                                                   child, std::move(terminator));
  // Runs on its own thread so that this one stays free to release the child while terminate is
  // under way.
  std::thread terminating([&] { handle->terminate(); });
  // Releasing the child before the lookup would lose the order that this test is about.
  asked.wait();
  ::close(release[1]);  // the app ends by itself, after the kill found it gone
  terminating.join();
  // Contrast with the first test, where a terminate that does kill the app makes this wait throw
  // CancellationError.
  EXPECT_NO_THROW(handle->waitForTermination());
  ::waitpid(child, nullptr, 0);
}

// Gives '?' when the process has no readable entry, so a poll for 'T', the stopped state, simply
// goes on.
char processState(int pid) {
  auto stat = QZControlCore::readProcStat(pid);
  return stat ? stat->state : '?';
}

TEST(Applications, AnAppWaitingForADebuggerIsStoppedUntilContinued) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  apps->install(testing::makeCounterApp(folder.path(), "com.zembra.Waits"));
  auto out = std::make_shared<QZControlCore::AccumulatingBuffer>();
  ApplicationLaunchConfiguration configuration{"com.zembra.Waits",
                                               std::nullopt,
                                               {"--exit", "0"},
                                               {},
                                               true,
                                               ApplicationOutput::consumer(out),
                                               ApplicationOutput::nullDevice(),
                                               ApplicationLaunchMode::relaunchIfRunning};
  auto launched = apps->launch(configuration);
  auto pid = launched->processIdentifier();
  // The stop may come shortly after launch returns, so it is polled for. While stopped, the app
  // already counts as running and has a pid, but has printed nothing.
  EXPECT_TRUE(eventually([&] { return processState(pid) == 'T'; }));
  EXPECT_EQ(apps->processID("com.zembra.Waits"), pid);
  EXPECT_FALSE(hasLine(*out, "Counter started"));
  ::kill(pid, SIGCONT);
  launched->waitForTermination();
  EXPECT_TRUE(hasLine(*out, "Counter started"));
  EXPECT_TRUE(eventually([&] { return apps->running().empty(); }));
  apps->uninstall("com.zembra.Waits");
}

TEST(Applications, InstallRefusesWhatCannotRun) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto apps = simulator->application();
  EXPECT_EQ(errorOf([&] { apps->install(folder.path() / "Nothing.app"); }),
            "Could not determine Application information for path " + (folder.path() / "Nothing.app").string());
  auto app = testing::makeCounterApp(folder.path(), "com.zembra.Intel");
  // The length 8 is needed: the literal contains zero bytes, and without it the string would end
  // after five.
  std::string intel("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);  // x86_64 only
  intel.resize(32, '\0');
  simplat::writeAtomically(app + "/Counter", intel);
  auto text = errorOf([&] { apps->install(app); });
  EXPECT_TRUE(text.starts_with("Simulator does not support any of the architectures ([x86_64]) of the executable at "))
      << text;
}

// Plants a number of install failures in the device's fault file and checks that one install makes
// two attempts at most, whether or not the second succeeds.
TEST(Applications, InstallIsRetriedOnceWhenTheInfoPlistCannotBeLoaded) {
  auto simulator = bootedSimulator();
  auto apps = simulator->application();
  const auto& directory = simulator->device()->directory();
  // Counts over the whole shared log, which earlier cases and tests have added to, so only the
  // difference before and after an install means anything.
  auto retries = [] {
    auto lines = testing::sharedLogger()->lines();
    return std::count(lines.begin(), lines.end(), "Retrying install due to reinstall bug");
  };
  struct Case {
    int failures;
    bool installs;
    int failuresLeft;
  };
  // With one failure planted, the first attempt uses it up and the retry installs, leaving 0. With
  // three, both attempts fail and 3 - 2 leaves 1.
  for (const auto& [failures, installs, failuresLeft] : {Case{1, true, 0}, Case{3, false, 1}}) {
    SCOPED_TRACE(failures);
    QZControlCore::TemporaryFolder folder;
    auto app = testing::makeCounterApp(folder.path(), "com.zembra.Retry");
    simplat::DeviceFaults faults;
    faults.infoPlistInstallFailures = failures;
    directory.writeFaults(faults);
    auto before = retries();
    if (installs) {
      EXPECT_EQ(apps->install(app).bundle.identifier(), "com.zembra.Retry");
      apps->uninstall("com.zembra.Retry");
    } else {
      auto text = errorOf([&] { apps->install(app); });
      EXPECT_TRUE(text.starts_with("Failed to install Application ")) << text;
      EXPECT_TRUE(text.ends_with(R"( with options ["CFBundleIdentifier": "com.zembra.Retry"])")) << text;
      EXPECT_FALSE(simulator->device()->applicationIsInstalled("com.zembra.Retry", nullptr, nullptr));
    }
    // One retry is logged in both cases, also when the second attempt fails too.
    EXPECT_EQ(retries() - before, 1);
    EXPECT_EQ(directory.faults().infoPlistInstallFailures, failuresLeft) << "two attempts at most";
  }
  // The device is shared and the last case leaves one failure planted, which would hit the next
  // install in another test.
  directory.writeFaults({});
}

// Install and uninstall refuse an apps registry they cannot read and leave
// it as it was: written again, it would lose every app it records.
TEST(Applications, AnAppsRegistryThatCannotBeReadIsNeverReplaced) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  auto app = testing::makeCounterApp(folder.path());
  auto device = simulator->device();
  auto file = device->directory().simplatDirectory() + "/apps.json";
  // Kept so that the shared device gets its registry back at the end; empty when there was no file
  // yet.
  auto before = simplat::readFile(file);
  // The first text is JSON cut off in the middle; the second is valid JSON but an array and not an
  // object. Both must give the same error.
  for (const std::string text : {R"({"com.zembra.Kept": {"path": )", "[]"}) {
    SCOPED_TRACE(text);
    simplat::writeAtomically(file, text);
    simplat::ErrorPtr installing, uninstalling;
    EXPECT_FALSE(device->installApplication(simplat::FileURL{app}, {}, &installing));
    EXPECT_FALSE(device->uninstallApplication("com.zembra.Kept", {}, &uninstalling));
    for (const auto& error : {installing, uninstalling}) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->localizedDescription, "the apps registry " + file + " is not a JSON object");
    }
    // Compared byte for byte, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(simplat::readFile(file), text);
  }
  // Without an earlier registry the broken file is removed, so later tests again find none.
  if (before)
    simplat::writeAtomically(file, *before);
  else
    std::filesystem::remove(file);
}

TEST(ApplicationRecords, InstallInformationIsChecked) {
  // The values are wrapped in std::string because std::any keeps the exact type: a bare literal
  // would be stored as const char* and not be found as a string.
  std::map<std::string, std::any> info{{"CFBundleIdentifier", std::string("a.b")},
                                       {"Path", std::string("/nowhere")},
                                       {"ApplicationType", std::string("User")}};
  EXPECT_EQ(errorOf([&] { SimulatorApplicationCommands::installedApplication(info); }),
            "Bundle Name nil is not a String for CFBundleName in {ApplicationType => User, CFBundleIdentifier => a.b, "
            "Path => /nowhere}");
  info["CFBundleName"] = std::string("B");
  // With the name supplied, the check gets as far as the container, which must be a URL value; a
  // path held as a string is refused.
  info["DataContainer"] = std::string("/data");
  EXPECT_TRUE(errorOf([&] {
                SimulatorApplicationCommands::installedApplication(info);
              }).starts_with("Data Container /data is not a NSURL for DataContainer in {"));
}

TEST(ApplicationLaunchOptions, OutputPathsAreRelativeToTheDataDirectory) {
  // Two steps up from /a/b reach the root and the third stays there, so the result leads to
  // /tmp/x. A path that is already relative, or no path, comes back unchanged.
  EXPECT_EQ(SimulatorApplicationCommands::translateAbsolutePath("/tmp/x", "/a/b"), "../../../tmp/x");
  EXPECT_EQ(SimulatorApplicationCommands::translateAbsolutePath("rel/x", "/a/b"), "rel/x");
  EXPECT_EQ(SimulatorApplicationCommands::translateAbsolutePath(std::nullopt, "/a/b"), std::nullopt);
  ApplicationLaunchConfiguration configuration{"a.b",
                                               std::nullopt,
                                               {"-x"},
                                               {{"K", "V"}},
                                               false,
                                               ApplicationOutput::nullDevice(),
                                               ApplicationOutput::nullDevice(),
                                               ApplicationLaunchMode::failIfRunning};
  auto options = SimulatorApplicationCommands::simDeviceLaunchOptions(configuration, "../dev/null", "../dev/null");
  EXPECT_EQ(options.size(), 4u);
  // The option is left out altogether when the flag is false, not set to a false value.
  EXPECT_FALSE(options.contains("wait_for_debugger"));
}

}  // namespace
}  // namespace QZSimulatorControl

// Simulator access and lifecycle end to end over the simulated platform:
// the real bootstrap, set, boot, shutdown, erase, clone and delete against
// devices on disk and their simdeviced runtimes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/runtime/PollDeadline.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/application/SimulatorDebugServerCommands.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/device/SimulatorStatusBarCommands.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorPurpleHIDTransport.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "SimulatedWorld.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"

namespace QZSimulatorControl {
namespace {

namespace fs = std::filesystem;
using QZControlCore::errorOf;
using QZControlCore::RecordingLogger;
using QZControlCore::TargetState;

// The variable exists so that the registration runs during static initialisation, before any test
// starts. GoogleTest takes ownership of the environment, so nothing here may delete it. Several
// tests below declare a local `world` that hides this one.
const auto* world = ::testing::AddGlobalTestEnvironment(new SimulatedWorld);

// Each test gets a fresh fixture, but the fixtures work on the same simulated root, so a test
// tells its devices by udid instead of counting what the default set holds. The members depend on
// one another in declaration order: the logger goes into the bootstrap and `set` refers into the
// bootstrap, so the three must not be reordered.
class Lifecycle : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // No set path is given, which selects the default device set. The logger is shared with the
  // bootstrap, so the tests can check what the library logged.
  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, logger)};
  SimulatorSet& set = *bootstrap.set();

  // Adds a new device on every call. The name picks the device type and the nullopt leaves the
  // runtime open, which the first test expects to resolve to iOS 17.5.
  std::shared_ptr<Simulator> create() {
    return set.createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
  }

  // Reads what the last boot left in the device's data directory. Parsing throws on text that is
  // not JSON, so call this only after a boot has written the file.
  static nlohmann::json bootIdentity(const Simulator& simulator) {
    return nlohmann::json::parse(QZControlCore::readFile(*simulator.dataDirectory() + "/simplat/boot.json"));
  }
};

TEST_F(Lifecycle, CreatedSimulatorIsShutDownOnTheNewestRuntimeAndVendedOnce) {
  auto simulator = create();
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
  EXPECT_EQ(simulator->name(), "iPhone 15");
  EXPECT_EQ(simulator->osVersion().name().rawValue, "iOS 17.5");
  EXPECT_EQ(simulator->productFamily(), QZControlCore::ProductFamily::iPhone);
  // Lookup by udid must ignore case: the lower-cased udid has to give back the very same object,
  // since the pointers are compared, not the contents.
  auto lower = simulator->udid();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(set.simulator(lower), simulator);
  EXPECT_EQ(set.simulator("not-a-uuid"), nullptr);
  EXPECT_TRUE(logger->contains("Created Simulator " + simulator->udid()));
  // rfind with position 0 can match only at the very start, so a result of 0 means the error
  // begins with this text. What follows it is left unchecked.
  EXPECT_EQ(errorOf([&] {
              set.createSimulator({SimulatorSelector::name("iPhone 99"), std::nullopt});
            })
                .rfind("Could not obtain DeviceType or SimRuntime for Configuration Device name 'iPhone 99' | Runtime "
                       "any: Could not obtain matching DeviceTypes",
                       0),
            0u);
}

TEST_F(Lifecycle, DefaultBootReportsItsStatusesAndShutdownEndsIt) {
  auto simulator = create();
  auto lifecycle = simulator->lifecycleCommands();
  lifecycle->boot(SimulatorBootConfiguration::defaultConfiguration());
  EXPECT_EQ(simulator->state(), TargetState::booted);
  // Asks the platform device itself, so the check does not rest on the library's own view of the
  // boot.
  EXPECT_TRUE(simulator->device()->bootStatus()->isTerminalStatus());
  auto lines = logger->lines();
  auto changes = std::count_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.starts_with("Boot Status Changed: "); });
  EXPECT_GE(changes, 2);  // the status seen once booted, then the terminal one
  EXPECT_TRUE(logger->contains("Boot Status Changed: Finished"));
  // Kept from the first boot so that its boot_id can be compared after the second one.
  auto identity = bootIdentity(*simulator);
  // The default configuration lets the device outlive this process. The tied boot in the next test
  // writes false here.
  EXPECT_EQ(identity["persist"], true);
  EXPECT_EQ(identity["env"], nlohmann::json::object());
  EXPECT_TRUE(fs::exists(*simulator->dataDirectory() + "/simplat/runtime.sock"));

  lifecycle->boot(SimulatorBootConfiguration::defaultConfiguration());  // already booted: nothing happens
  // An unchanged boot_id is how the test tells a boot that did nothing from one that started the
  // device again.
  EXPECT_EQ(bootIdentity(*simulator)["boot_id"], identity["boot_id"]);

  simulator->powerCommands()->shutdown();
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
  EXPECT_FALSE(fs::exists(*simulator->dataDirectory() + "/simplat/runtime.sock"));
  // Shutting down twice is allowed: the second call must not throw and only logs that there was
  // nothing to do.
  simulator->powerCommands()->shutdown();
  EXPECT_TRUE(logger->contains("Shutdown of " + simulator->udid() + " succeeded as it is already shutdown"));
}

TEST_F(Lifecycle, TiedBootCarriesItsEnvironmentAndStateChangesReachTheDelegate) {
  // Records each update as "udid state". The vector is a locked one and the test polls it, so
  // updates may arrive on another thread and after boot has returned.
  struct Delegate : QZControlCore::TargetSetDelegate {
    QZControlCore::LockedVector<std::string> updated;
    void targetAdded(const QZControlCore::TargetInfo&, QZControlCore::TargetSet&) override {}
    void targetRemoved(const QZControlCore::TargetInfo&, QZControlCore::TargetSet&) override {}
    void targetUpdated(const QZControlCore::TargetInfo& target, QZControlCore::TargetSet&) override {
      updated.push(target.udid() + " " + QZControlCore::stateText(target.state()));
    }
  };
  // Installed before the simulator is created and booted, so no state change of that device comes
  // too early to be seen. The local pointer keeps the delegate alive for the whole test.
  auto delegate = std::make_shared<Delegate>();
  set.setDelegate(delegate);
  auto simulator = create();
  // Only the lifecycle tie is set, plus one environment variable. Both must show up in boot.json,
  // as persist false and as the env object.
  SimulatorBootConfiguration configuration{{SimulatorBootOptions::tieToProcessLifecycle}, {{"A", "1"}}};
  simulator->lifecycleCommands()->boot(configuration);
  // This configuration leaves out the options of the default one, so the test waits for a usable
  // device itself, for at most 30 seconds.
  simulator->lifecycleCommands()->resolveUsable(QZControlCore::PollDeadline(30, "the boot"));
  EXPECT_EQ(bootIdentity(*simulator)["persist"], false);
  EXPECT_EQ(bootIdentity(*simulator)["env"], (nlohmann::json{{"A", "1"}}));
  EXPECT_TRUE(QZControlCore::eventually([&] { return delegate->updated.size() > 0; }));
  // Matches the udid at the start of the entry only. Which state was announced first is not
  // checked.
  EXPECT_EQ(delegate->updated.snapshot().front().rfind(simulator->udid(), 0), 0u);
  simulator->powerCommands()->shutdown();
}

TEST_F(Lifecycle, LeavingAStateIsAnnouncedByNotification) {
  auto simulator = create();
  // The call blocks until the device leaves the state, so it needs a thread of its own.
  // std::launch::async matters: a deferred task would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto waited = std::async(std::launch::async,
                           [&] { simulator->lifecycleCommands()->resolveLeavesState(TargetState::shutdown); });
  // The wait has registered once the first poll of the future would block; booting then moves the device on.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // No options and no environment: any boot that takes the device out of Shutdown is enough to end
  // the wait.
  simulator->lifecycleCommands()->boot({{0}, {}});
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A future is also ready when its task threw. get() rethrows that exception, so a wait that
  // ended with an error fails the test here.
  waited.get();
  // The cancellation checks below wait for the device to leave Shutdown, so it has to be back in
  // that state first, or the waits could end without being cancelled.
  simulator->powerCommands()->shutdown();

  // First case: the token is already stopped when the call is made, and the wait must still report
  // the cancellation.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(
      errorOf([&] { simulator->lifecycleCommands()->resolveLeavesState(TargetState::shutdown, stopped.get_token()); }),
      "The operation was cancelled");
  // Second case: the stop arrives while the wait is under way. The timeout below shows that the
  // call is still blocked before the stop is requested.
  std::stop_source later;
  auto cancelled = std::async(std::launch::async, [&] {
    return errorOf(
        [&] { simulator->lifecycleCommands()->resolveLeavesState(TargetState::shutdown, later.get_token()); });
  });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  later.request_stop();
  EXPECT_EQ(cancelled.get(), "The operation was cancelled");
}

TEST_F(Lifecycle, EraseShutsDownAndWipesTheData) {
  auto simulator = create();
  simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete on disk before the erase.
  std::ofstream(*simulator->dataDirectory() + "/note.txt") << "kept?";
  // Called on a booted device on purpose: erase has to shut it down by itself.
  simulator->erase();
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
  EXPECT_FALSE(fs::exists(*simulator->dataDirectory() + "/note.txt"));
  EXPECT_TRUE(logger->contains("Erased " + simulator->description()));
}

// Covers both ends of the wait that shutdown makes for a device in Creating: the time runs out and
// the device is erased, or the device finishes in time and keeps its data. The marker file tells
// the two apart.
TEST_F(Lifecycle, ASimulatorStuckInCreatingIsErasedToShutdownAndOneThatFinishesIsLeftAlone) {
  auto simulator = create();
  auto marker = *simulator->dataDirectory() + "/marker";
  // Puts the marker in place and rewrites the record on disk as Creating. The device directory is
  // the parent of the data directory. Both halves call this, because the erase in the first one
  // takes the marker away.
  auto creating = [&] {
    std::ofstream(marker) << "kept";
    simplat::DeviceDirectory(fs::path(*simulator->dataDirectory()).parent_path().string())
        .update([](simplat::DeviceRecord& r) { r.state = simplat::DeviceState::creating; });
    ASSERT_EQ(simulator->state(), TargetState::creating);
  };

  creating();
  // Nothing moves the record on, so the 0.3 seconds run out and the shutdown falls back to
  // erasing.
  SimulatorPowerCommands(simulator, 0.3).shutdown();
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
  EXPECT_FALSE(fs::exists(marker)) << "the stuck simulator was erased";

  creating();
  // Plays the platform finishing the creation. It may write before or during the shutdown call;
  // either way the device reaches Shutdown long before the 60 seconds are over, so no erase is
  // due.
  std::thread finishing([&] {
    simplat::DeviceDirectory(fs::path(*simulator->dataDirectory()).parent_path().string())
        .update([](simplat::DeviceRecord& r) { r.state = simplat::DeviceState::shutdown; });
  });
  SimulatorPowerCommands(simulator, 60).shutdown();
  // The thread captures locals by reference and a std::thread must be joined before it is
  // destroyed, so this has to come before the test ends.
  finishing.join();
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
  EXPECT_TRUE(fs::exists(marker)) << "a simulator that finished creating is not erased";
}

TEST_F(Lifecycle, CloneIntoAnotherSetThenDeleteTheOriginal) {
  auto source = create();
  std::ofstream(*source->dataDirectory() + "/note.txt") << "copied";
  auto otherPath = SimulatedWorld::root() + "/Custom/Set";
  // A second bootstrap opens its own set at the custom path. It shares the logger, so lines from
  // both sets land in one place.
  SimulatorControlBootstrap other{SimulatorControlConfiguration(otherPath, logger)};
  auto clone = set.cloneSimulator(*source, *other.set());
  EXPECT_NE(clone->udid(), source->udid());
  EXPECT_EQ(clone->state(), TargetState::shutdown);
  // The set reports its path in canonical form, so the expected path is resolved the same way.
  // canonical throws for a path that does not exist, so the set's directory must be there by now.
  EXPECT_EQ(clone->customDeviceSetPath(), fs::canonical(otherPath).string());
  EXPECT_EQ(QZControlCore::readFile(*clone->dataDirectory() + "/note.txt"), "copied");
  EXPECT_EQ(other.set()->allSimulators().size(), 1u);

  // Copied beforehand, because the checks need the udid after the simulator has been removed.
  auto udid = source->udid();
  set.remove(source);
  EXPECT_EQ(set.simulator(udid), nullptr);
  EXPECT_TRUE(logger->contains(udid + " has been removed from set"));
}

TEST_F(Lifecycle, DeletionOfADeviceThatStaysListedTimesOut) {
  auto simulator = create();
  auto udid = simulator->udid();
  simplat::DeviceFaults faults;
  // The platform accepts the deletion but goes on listing the device, so the confirming step can
  // never succeed.
  faults.listedAfterDelete = true;
  simulator->device()->directory().writeFaults(faults);
  // The last argument is how many seconds the removal waits for the device to leave the list, kept
  // short because this case always uses it up.
  EXPECT_EQ(errorOf([&] { set.remove(simulator, {}, 0.3); }), "Timed out waiting for Simulator to be removed from set");
  EXPECT_NE(set.simulator(udid), nullptr);
  auto lines = logger->lines();
  EXPECT_TRUE(logger->contains("Simulator " + udid + " Deleted"));
  EXPECT_TRUE(logger->contains("Confirming " + udid + " has been removed from set"));
  // Compares whole lines. The "Confirming" line checked above ends in the same words, so a search
  // for the text inside the lines would find it there and prove nothing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), udid + " has been removed from set"), 0);
  EXPECT_FALSE(logger->contains("Log Directory")) << "a missing log directory is skipped without a word";

  // Once the device is really gone the same deletion confirms at once.
  simulator->device()->directory().writeFaults({});
  // The simulator object stays usable after the failed removal, and the same call on it can be
  // repeated.
  set.remove(simulator, {}, 0.3);
  EXPECT_EQ(set.simulator(udid), nullptr);
  EXPECT_TRUE(logger->contains(udid + " has been removed from set"));
}

TEST_F(Lifecycle, BootStuckInBootingEndsAtTheDeadline) {
  auto simulator = create();
  simplat::DeviceFaults faults;
  faults.stuckBooting = true;
  simulator->device()->directory().writeFaults(faults);
  SimulatorBootConfiguration configuration = SimulatorBootConfiguration::defaultConfiguration();
  // One second is printed as "1.0 seconds" in the expected error, so the two have to change
  // together.
  configuration.verifyTimeout = 1;
  EXPECT_EQ(errorOf([&] { simulator->lifecycleCommands()->boot(configuration); }),
            "Timed out after 1.0 seconds waiting for Simulator " + simulator->udid() + " to finish booting");
  // A boot that runs out of time does not undo itself: the device stays in Booting. The next boot
  // is therefore refused at once with a different error, not waited for again.
  EXPECT_EQ(simulator->state(), TargetState::booting);
  EXPECT_EQ(errorOf([&] { simulator->lifecycleCommands()->boot(configuration); }),
            "Simulator must be shut down to boot, but it is in the Booting state");
  // The deadline carries its own length and label, and both make up the message: 0.5 and "usable"
  // here.
  EXPECT_EQ(errorOf([&] { simulator->lifecycleCommands()->resolveUsable(QZControlCore::PollDeadline(0.5, "usable")); }),
            "Timed out after 0.5 seconds waiting for usable");
  // Shutdown must also work from Booting, as this is how a stuck device gets back to a state it
  // can boot from.
  simulator->powerCommands()->shutdown();
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
}

TEST_F(Lifecycle, PlatformBootErrorPassesThroughUnchanged) {
  auto simulator = create();
  simplat::DeviceFaults faults;
  faults.bootError = "The runtime is not installed";
  simulator->device()->directory().writeFaults(faults);
  // The whole text is compared, so any prefix added by the library would fail the test. The device
  // must also be left in Shutdown, not halfway into a boot.
  EXPECT_EQ(errorOf([&] { simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration()); }),
            "The runtime is not installed");
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
}

// The udid of an iPhone 15 the control tool `tool` creates; empty when it
// printed none.
std::string createdWith(const std::string& tool) {
  // popen hands the string to a shell, hence the quotes around the name with a space. The runtime
  // is iOS 17.2 and not the newest, so a test can see that the tool's choice was kept.
  auto pipe = ::popen((tool + " create \"iPhone 15\" com.apple.CoreSimulator.SimRuntime.iOS-17-2").c_str(), "r");
  if (!pipe) return {};
  char line[128] = {};
  // Reads the first line only, up to 127 characters.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::string udid(read ? line : "");
  // Strips trailing newlines: for "AB\n" the last other character is at 1, so the erase starts at
  // 2. For an empty string or one of newlines only, npos + 1 wraps to 0 and everything goes, which
  // leaves the empty result callers test for.
  udid.erase(udid.find_last_not_of("\n") + 1);
  return udid;
}

TEST_F(Lifecycle, DeviceBootedWithTheControlToolIsSeenBooted) {
  auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + SimulatedWorld::root();
  const std::string udid = createdWith(tool);
  ASSERT_FALSE(udid.empty());
  ASSERT_EQ(std::system((tool + " boot " + udid + " --wait").c_str()), 0);

  // The fixture opened the set before the tool made this device, so the lookup must notice devices
  // that another process has added since.
  auto simulator = set.simulator(udid);
  ASSERT_NE(simulator, nullptr);
  EXPECT_EQ(simulator->state(), TargetState::booted);
  EXPECT_EQ(simulator->osVersion().name().rawValue, "iOS 17.2");
  simulator->lifecycleCommands()->resolveUsable(QZControlCore::PollDeadline(5, "the booted device"));
  // The device is shut down by another process while this test holds the simulator, and the next
  // read of its state must already show it.
  ASSERT_EQ(std::system((tool + " shutdown " + udid).c_str()), 0);
  EXPECT_EQ(simulator->state(), TargetState::shutdown);
}

// A device is the same device however its root is spelled, by the tool that
// booted it or by the one that asks: booted through every spelling, and a
// shutdown through any ends its one runtime.
TEST_F(Lifecycle, ADeviceIsOneDeviceHoweverItsRootIsSpelled) {
  const fs::path root = SimulatedWorld::root();
  const auto parent = root.parent_path().string(), name = root.filename().string();
  // Relative to the current directory, which the tools started below inherit, so the spelling
  // means the same place in them as here.
  const auto relative = fs::relative(root).string();
  struct Case {
    std::string bootedAs, askedAs;
  };
  // For a root of /tmp/w the first three pairs boot as /tmp/w and ask as /tmp/w/, /tmp//w and
  // /tmp/./w. The next two ask through the relative path, and the last two boot through another
  // spelling than the plain root.
  for (const auto& c :
       {Case{root, root.string() + "/"}, Case{root, parent + "//" + name}, Case{root, parent + "/./" + name},
        Case{root, relative}, Case{root, "./" + relative}, Case{relative, root}, Case{root.string() + "/", relative}}) {
    auto spelled = [](const std::string& at) {
      return std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + at;
    };
    // A new device for each pair, so that a failure in one does not carry over into the next.
    auto udid = create()->udid();
    ASSERT_EQ(std::system((spelled(c.bootedAs) + " boot " + udid + " --wait").c_str()), 0) << c.bootedAs;
    auto pid = simplat::DeviceDirectory(root.string() + "/Devices/" + udid).record()->pid.value_or(0);
    ASSERT_GT(pid, 0);
    // A pidfd stays bound to this one process even if its pid is used again, and it becomes
    // readable when the process ends. It is opened while the runtime is still up, before the
    // shutdown.
    int runtime = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(runtime, 0);

    EXPECT_EQ(simplat::SimDevice(c.askedAs + "/Devices", udid).state(), simplat::DeviceState::booted)
        << c.bootedAs << " asked as " << c.askedAs;
    EXPECT_EQ(std::system((spelled(c.askedAs) + " shutdown " + udid).c_str()), 0) << c.askedAs;
    pollfd ended{runtime, POLLIN, 0};
    // poll returns 1 once the process has ended and 0 when the 10 seconds are over.
    bool endedInTime = ::poll(&ended, 1, 10000) == 1;
    EXPECT_TRUE(endedInTime) << "the runtime booted as " << c.bootedAs << " still runs after " << c.askedAs
                             << " shut it down";
    // Clears away a runtime that the shutdown missed. Signalling through the pidfd cannot hit
    // another process that has taken over the pid.
    if (!endedInTime) ::syscall(SYS_pidfd_send_signal, runtime, SIGKILL, nullptr, 0);
    ::close(runtime);
    EXPECT_EQ(simplat::SimDevice(root.string() + "/Devices", udid).state(), simplat::DeviceState::shutdown);
  }
}

// A new world under a mkdtemp `pattern` whose devices boot in tenths of a
// second; its root.
std::string quickWorld(std::string pattern) {
  const std::string root = ::mkdtemp(pattern.data());
  simplat::World world(root);
  world.init();
  // Reads the settings that init wrote, changes one and writes them back, so the others keep their
  // values.
  auto platform = world.platform();
  platform.bootStepSeconds = 0.1;
  world.writePlatform(platform);
  return root;
}

// A test's world owns its devices: a runtime booted there by the control
// tool, which outlives the tool as a person's boot does, ends with the
// programs inside its device once the world's owner is killed (as a test
// binary is at its time limit), though nobody shut the device down.
TEST(OwnedWorld, ARuntimeEndsOnceTheWorldsOwnerIsKilled) {
  // Uses a root of its own, so that killing its owner does not touch the devices the other tests
  // keep in the shared one.
  const std::string root = quickWorld("/tmp/owned-world.XXXXXX");
  simplat::World world(root);
  // The owner: a process that lives until it is killed (or this test ends).
  int lifeline[2];
  // Close-on-exec keeps the tools and runtimes started later from inheriting the write end.
  // Otherwise one of them could hold it open after this test has died, and the owner would never
  // see its input end.
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  // The child becomes a cat that reads the pipe. Nothing is ever written to it, so it blocks until
  // it is killed or the write end closes. dup2 onto descriptor 0 yields a copy without the
  // close-on-exec flag, so the pipe survives the exec.
  pid_t owner = ::fork();
  if (owner == 0) {
    ::dup2(lifeline[0], 0);
    ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(lifeline[0]);
  // Has to come before the boot, since the owner is what the runtime's life is tied to.
  world.setOwner(owner);

  auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + root;
  const std::string udid = createdWith(tool);
  ASSERT_FALSE(udid.empty());
  ASSERT_EQ(std::system((tool + " boot " + udid + " --wait").c_str()), 0);
  simplat::DeviceDirectory device(root + "/Devices/" + udid);
  auto pid = device.record()->pid.value_or(0);
  ASSERT_GT(pid, 0);
  // Opened while the owner still lives, so the wait below concerns this very process whatever
  // happens to its pid.
  int runtime = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(runtime, 0);
  // A program inside the device, reading a pipe this test holds.
  int input[2];
  // The test holds the write end until the checks are done, so the cat in the device cannot end
  // because its input ran out. If it ends, the end of its world did it.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  auto program = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl";
  // The tool's run command starts cat inside the device. The process forked here is only the tool;
  // the pid of the program itself has to come from the device's children.json.
  pid_t runner = ::fork();
  if (runner == 0) {
    ::dup2(input[0], 0);
    ::execl(program.c_str(), "simplatctl", "--root", root.c_str(), "run", udid.c_str(), "/bin/cat",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  // Stays -1 when the program never shows up, and the loop below then skips it.
  int inDevice = -1;
  // The file may not hold a complete list yet. With exceptions turned off, text that does not
  // parse becomes a discarded value, which is not an array, so the poll tries again. It also
  // retries when the pid can no longer be opened.
  EXPECT_TRUE(QZControlCore::eventually([&] {
    auto pids =
        nlohmann::json::parse(QZControlCore::readFile(device.simplatDirectory() + "/children.json"), nullptr, false);
    if (!pids.is_array() || pids.empty() || !pids[0].is_number_integer()) return false;
    inDevice = static_cast<int>(::syscall(SYS_pidfd_open, pids[0].get<int>(), 0));
    return inDevice >= 0;
  }));

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  for (int process : {runtime, inDevice}) {
    if (process < 0) continue;
    pollfd ended{process, POLLIN, 0};
    // Each process gets up to 30 seconds to notice that the owner has gone.
    bool endedInTime = ::poll(&ended, 1, 30000) == 1;
    EXPECT_TRUE(endedInTime) << (process == runtime ? "the runtime" : "the program in the device")
                             << " of a world whose owner was killed still runs";
    if (!endedInTime) ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    ::close(process);
  }
  // The runtime shut the device down on its way out.
  EXPECT_EQ(device.record()->state, simplat::DeviceState::shutdown);
  ::close(input[1]);
  ::waitpid(runner, nullptr, 0);
  ::close(lifeline[1]);
  // With an error code the removal does not throw, so a failed cleanup does not fail the test.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

/// A command's exit status and what it printed (both streams); a command
/// still running after 30 s is killed (status 137).
std::pair<int, std::string> outcome(const std::string& command) {
  // popen passes on standard output only, so the redirection at the end brings error text into the
  // same pipe, in the order it was written.
  auto pipe = ::popen(("timeout -s KILL 30 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string said;
  char chunk[4096];
  // Reads until the pipe closes before asking for the status: a command with more output than the
  // pipe holds would otherwise block. Appending by length keeps any zero bytes.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
  int status = ::pclose(pipe);
  // The exit status has a meaning only for a normal exit. A shell ended by a signal gives -1, as
  // does a popen that failed.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// A world whose owner file cannot be used stops every boot: the boot fails
// at once in words that name the file and what to do, and the file is read
// only when it is a small regular file, never blocking on it. Without the
// file the world is nobody's and boots.
TEST(OwnedWorld, ABootInAWorldWhoseOwnerFileCannotBeUsedFailsAtOnceNamingIt) {
  const std::string root = quickWorld("/tmp/owner-file.XXXXXX");
  simplat::World world(root);
  const auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + root;
  const std::string udid = createdWith(tool);
  ASSERT_FALSE(udid.empty());
  const auto file = world.ownerFile();
  // A child that exits at once supplies a pid with no process behind it. The waitpid matters, as
  // an unreaped child would still exist as a zombie.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // This test's own pid is certainly alive. Paired with the start time "1" it stands for a pid
  // that now belongs to a different process than the recorded owner.
  const auto me = std::to_string(::getpid()), gone = std::to_string(ended);
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  // Every refusal ends with this advice. The description of the expected shape below is added only
  // where the contents are malformed, not where the owner has ended or the file is of the wrong
  // kind or size.
  const std::string remedy = "; remove " + file + " to boot devices in a world nobody owns";
  const std::string shape = " (it holds {\"pid\":N,\"start\":\"…\"}, the owner's pid and start time)";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string said;  ///< after "Unable to boot the device: "
  };
  // The cases run from malformed contents, through well-formed files whose owner is gone, to
  // things that must not be read at all. Opening a FIFO without a writer would block, and
  // /dev/zero has no end. The large file is valid JSON padded with 5000 spaces, so its size is the
  // only reason to reject it with that message.
  const Case cases[] = {
      {"garbage", [&] { write("garbage"); }, "the world's owner file " + file + " is not JSON" + shape + remedy},
      {"an array", [&] { write("[1,2]"); },
       "the world's owner file " + file + " is not a JSON object" + shape + remedy},
      {"no start", [&] { write("{\"pid\":" + me + "}"); },
       "the world's owner file " + file + " has no text \"start\"" + shape + remedy},
      {"pid 0", [&] { write(R"({"pid":0,"start":"1"})"); },
       "the world's owner file " + file + " names no process (pid 0)" + shape + remedy},
      {"pid -1", [&] { write(R"({"pid":-1,"start":"1"})"); },
       "the world's owner file " + file + " names no process (pid -1)" + shape + remedy},
      {"a dead pid", [&] { write("{\"pid\":" + gone + ",\"start\":\"1\"}"); },
       "the world's owner, pid " + gone + ", has ended (" + file + "): the devices of its world end with it" + remedy},
      {"a reused pid", [&] { write("{\"pid\":" + me + ",\"start\":\"1\"}"); },
       "the world's owner, pid " + me + ", has ended; pid " + me + " is now another process (" + file +
           "): the devices of its world end with it" + remedy},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "the world's owner file " + file + " is a FIFO, not a regular file" + remedy},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       "the world's owner file " + file + " is a symbolic link, not a regular file" + remedy},
      {"a directory", [&] { fs::create_directory(file); },
       "the world's owner file " + file + " is a directory, not a regular file" + remedy},
      {"a large file", [&] { write("{\"pid\":" + me + ",\"start\":\"1\"}" + std::string(5000, ' ')); },
       "the world's owner file " + file + " is larger than 4096 bytes" + remedy},
  };
  simplat::DeviceDirectory device(root + "/Devices/" + udid);
  for (const auto& c : cases) {
    // Removes whatever kind of entry the previous case left, and for a symbolic link the link
    // itself, not its target. mkfifo and create_symlink fail on an existing path, and a plain
    // write would go through the link.
    fs::remove_all(file);
    c.make();
    auto [status, said] = outcome(tool + " boot " + udid + " --wait");
    // A tool that hung would be killed with status 137, so 1 also shows that the boot gave up by
    // itself.
    EXPECT_EQ(status, 1) << c.name << ": " << said;
    // The whole output is compared with its newline, so nothing else may be printed.
    EXPECT_EQ(said, "simplatctl: Unable to boot the device: " + c.said + "\n") << c.name;
    auto record = device.record();
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->state, simplat::DeviceState::shutdown) << c.name;
    // A record without a pid shows that the refusal came before any runtime was started, not after
    // one had failed.
    EXPECT_FALSE(record->pid) << c.name << ": a runtime started";
  }
  fs::remove_all(file);
  // The same device that was refused in every case now boots, so the refusals left nothing behind
  // that blocks it.
  EXPECT_EQ(outcome(tool + " boot " + udid + " --wait").first, 0) << "a world nobody owns boots";
  // Ends the runtime before its directory is removed below.
  EXPECT_EQ(outcome(tool + " shutdown " + udid).first, 0);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

/// Sets or clears a file's immutable flag (no removal of it succeeds,
/// whoever asks); false where the file system or the user cannot.
bool setImmutable(const std::string& path, bool immutable) {
  // A read-only descriptor is enough, because the flags are changed through ioctl and not by
  // writing to the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first and only one bit is changed, so the file's other attributes survive.
  // If the read fails, the && below skips the write, and zeroed flags are never stored.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A device whose record cannot be used is listed as unusable with the
// reason (plaxon-sim's log says why it is not among the devices) and can be
// deleted; a delete or an erase whose removal fails names the file it could
// not remove, and a failed delete leaves the device listed, to be deleted
// again once the file can go.
TEST(DeviceFiles, AnUnusableRecordIsListedAndARemovalThatFailsNamesItsFile) {
  const auto root = SimulatedWorld::root();
  const auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + root;
  const std::string broken = createdWith(tool);
  ASSERT_FALSE(broken.empty());
  const auto record = root + "/Devices/" + broken + "/device.json";
  // Overwrites the record but leaves the directory, so the device still exists on disk and can no
  // longer be read.
  std::ofstream(record, std::ios::trunc) << "garbage";
  auto [listed, lines] = outcome(tool + " list");
  EXPECT_EQ(listed, 0);
  EXPECT_NE(lines.find(broken + "\tUnusable\t" + record + " is not JSON\n"), std::string::npos) << lines;
  // Sends one request on standard input and names the root through the environment. The reason is
  // looked for in the combined output, since the log may go to the error stream.
  auto devices = outcome("echo '{\"id\":1,\"op\":\"devices\"}' | SIMPLAT_ROOT=" + root + " " + PLAXON_BINARY_DIR +
                         "/bin/plaxon-sim");
  EXPECT_NE(devices.second.find("the device " + broken + " is not listed: " + record + " is not JSON"),
            std::string::npos)
      << devices.second;
  // Deleting must not need a readable record: it succeeds and prints nothing.
  EXPECT_EQ(outcome(tool + " delete " + broken), (std::pair<int, std::string>{0, ""}));
  EXPECT_FALSE(fs::exists(root + "/Devices/" + broken));

  const std::string udid = createdWith(tool);
  ASSERT_FALSE(udid.empty());
  const auto pinned = root + "/Devices/" + udid + "/data/pinned";
  std::ofstream(pinned) << "kept";
  // The flag needs a privileged user and a file system that supports it. The skip ends the test
  // here, after the part about the unusable record has already run.
  if (!setImmutable(pinned, true)) GTEST_SKIP() << "no immutable files here";
  // Clears the flag on every way out, including a failed ASSERT, because an immutable file would
  // also defeat the removal of the whole root. After a full run the file is already gone, so the
  // open fails and nothing happens.
  struct Unpin {
    std::string path;
    ~Unpin() { setImmutable(path, false); }
  } unpin{pinned};
  // The text for EPERM, which Linux returns for removing an immutable file even to root.
  const std::string refusal = "could not remove " + pinned + ": Operation not permitted";
  EXPECT_EQ(outcome(tool + " erase " + udid),
            (std::pair<int, std::string>{1, "simplatctl: Could not erase the device: " + refusal + "\n"}));
  EXPECT_EQ(outcome(tool + " delete " + udid),
            (std::pair<int, std::string>{1, "simplatctl: Could not delete the device: " + refusal + "\n"}));
  // The record must survive the failed erase and the failed delete, with the state still Shutdown,
  // or the device could not be deleted again below.
  EXPECT_NE(outcome(tool + " list").second.find(udid + "\tShutdown\t"), std::string::npos)
      << "a device whose delete failed is still listed";
  ASSERT_TRUE(setImmutable(pinned, false));
  // The same two commands now work. Erase takes the file but keeps the device, which is why the
  // delete after it still has something to remove.
  EXPECT_EQ(outcome(tool + " erase " + udid).first, 0);
  EXPECT_FALSE(fs::exists(pinned));
  EXPECT_EQ(outcome(tool + " delete " + udid).first, 0);
  EXPECT_FALSE(fs::exists(root + "/Devices/" + udid));
}

TEST_F(Lifecycle, DefaultDeviceSetPathAnswersWithoutOpeningTheSet) {
  EXPECT_EQ(SimulatorControlConfiguration::defaultDeviceSetPath(), SimulatedWorld::root() + "/Devices");
  // A configuration without a path describes itself as "(null)" and does not fill in the default
  // path.
  EXPECT_EQ(SimulatorControlConfiguration().description(), "Pool Config | Set Path (null)");
}

TEST_F(Lifecycle, RegistryKeepsOneSimulatorPerLiveDevice) {
  auto simulator = create();
  auto udid = simulator->udid();
  auto device = simulator->device();
  // The device leads back to the simulator already made for it, not to a second object: the
  // pointers are equal.
  EXPECT_EQ(Simulator::fromSimDevice(device), simulator);
  // Drops the test's own reference while `device` stays alive. The simulator found afterwards may
  // be a new object, so it is compared by value below and not with the old pointer.
  simulator.reset();
  auto again = set.simulator(udid);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(*again == *Simulator::fromSimDevice(device));
  EXPECT_EQ(again->replacementMapping().at("%%SIM_ROOT%%"), *again->dataDirectory());
}

TEST_F(Lifecycle, CommandObjectsAreCachedOrMadeOnEveryAccess) {
  auto simulator = create();
  // The accessors up to crashLog must return the same object each time, and those from launchCtl
  // on a new one.
  EXPECT_EQ(simulator->hid(), simulator->hid());
  EXPECT_EQ(simulator->displays(), simulator->displays());
  EXPECT_EQ(simulator->screenshot(), simulator->screenshot());
  EXPECT_EQ(simulator->coreDevice(), simulator->coreDevice());
  EXPECT_EQ(simulator->purpleHID(), simulator->purpleHID());
  EXPECT_EQ(simulator->crashLog(), simulator->crashLog());
  // Both temporaries live until the end of the full expression, so two different objects cannot
  // happen to share an address here.
  EXPECT_NE(simulator->launchCtl(), simulator->launchCtl());
  EXPECT_NE(simulator->file(), simulator->file());
  EXPECT_NE(simulator->dapServer(), simulator->dapServer());
  EXPECT_NE(simulator->debugServer(), simulator->debugServer());
  EXPECT_NE(simulator->xctraceRecord(), simulator->xctraceRecord());
  // The new objects and the values hold the simulator strongly.
  auto launchCtl = simulator->launchCtl();
  auto statusBar = simulator->statusBar();
  // Watches the simulator without owning it. After the reset it lives on only if something else
  // holds it, and the command objects just made are meant to.
  std::weak_ptr<Simulator> weak = simulator;
  simulator.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(statusBar.simulator(), weak.lock());
}

TEST_F(Lifecycle, PlatformClassesByNameTurnRaisesIntoErrors) {
  ASSERT_TRUE(ObjCRuntimeClass::named("SimDevice"));
  EXPECT_FALSE(ObjCRuntimeClass::named("NoSuchClass"));
  auto cls = *ObjCRuntimeClass::named("SimDevice");
  using Init = std::function<std::shared_ptr<int>(std::shared_ptr<void>)>;
  // The message is put together from the class name and the exception's reason. The exception's
  // own name does not appear in it.
  EXPECT_EQ(errorOf([&] {
              cls.instantiate<int>(Init([](std::shared_ptr<void>) -> std::shared_ptr<int> {
                throw QZControlCore::PlatformException(std::string("NSInvalidArgumentException"), std::string("bad"));
              }));
            }),
            "The initializer of SimDevice raised: bad");
  // An initializer that returns null counts as an error too, so callers of instantiate do not get
  // an empty pointer back.
  EXPECT_EQ(errorOf([&] { cls.instantiate<int>(Init([](std::shared_ptr<void>) { return std::shared_ptr<int>(); })); }),
            "The initializer of SimDevice returned nil");
  EXPECT_EQ(*cls.instantiate<int>(Init([](std::shared_ptr<void>) { return std::make_shared<int>(7); })), 7);
}

TEST_F(Lifecycle, FocusLaunchesActivatesOrRefusesTheSimulatorApp) {
  simplat::World world(SimulatedWorld::root());
  // Replaces the whole list of running apps. The platform settings are read afresh each time, so
  // changes made by focus itself are not overwritten apart from that list.
  auto apps = [&](std::vector<simplat::RunningAppInfo> running) {
    auto info = world.platform();
    info.runningApps = std::move(running);
    world.writePlatform(info);
  };
  auto simulator = create();
  auto lifecycle = simulator->lifecycleCommands();
  apps({});
  lifecycle->focus();  // launches the app
  ASSERT_EQ(world.platform().runningApps.size(), 1u);
  EXPECT_EQ(world.platform().runningApps[0].bundleIdentifier, "com.apple.iphonesimulator");
  lifecycle->focus();  // activates the one running

  // The false makes the platform refuse to activate the app, and the error names it by its display
  // name.
  apps({{std::string("com.apple.iphonesimulator"), "Sim", false}});
  EXPECT_EQ(errorOf([&] { lifecycle->focus(); }), "Failed to focus Sim");
  // Three apps run but the error lists two: the one without a bundle identifier does not count as
  // a simulator app.
  apps({{std::string("com.apple.iphonesimulator"), "Sim", true},
        {std::nullopt, "Other", true},
        {std::string("com.apple.dt.Devices"), "Devices", true}});
  EXPECT_EQ(errorOf([&] { lifecycle->focus(); }),
            "More than one SimulatorApp [Sim, Devices] running, focus is ambiguous");
  // Empties the list again, so the ambiguity above cannot be the cause of the next error.
  apps({});

  auto customPath = SimulatedWorld::root() + "/Focus/Set";
  SimulatorControlBootstrap custom{SimulatorControlConfiguration(customPath, logger)};
  auto clone = set.cloneSimulator(*simulator, *custom.set());
  // A simulator in a custom set is refused whatever is running, and the error gives the set's
  // canonical path.
  EXPECT_EQ(errorOf([&] { clone->lifecycleCommands()->focus(); }),
            "Focusing on the Simulator App for a simulator in a custom device set (" +
                fs::canonical(customPath).string() + ") is not supported");
  EXPECT_EQ(simulator->customDeviceSetPath(), std::nullopt);
}

TEST_F(Lifecycle, OpenURLNeedsABootedSimulator) {
  auto simulator = create();
  // The simulator has not been booted, and the error has to name the URL, the simulator and the
  // state that prevented it.
  EXPECT_EQ(errorOf([&] { simulator->lifecycleCommands()->open("https://example.com/a"); }),
            "Failed to open URL https://example.com/a on simulator " + simulator->description() +
                ": Unable to open URL in current state: Shutdown");
}

TEST(LoadingCoreSimulator, MissingFrameworkFailsTheBootstrap) {
  // In this style the child starts the test binary anew and runs only this test, so it does not
  // fork a process with threads left over, and no earlier bootstrap has loaded the frameworks in
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 shows that the block ran to its end. The pattern is matched against the child's
  // standard error, which is why the message is printed there.
  EXPECT_EXIT(
      {
        simplat::World world(SimulatedWorld::root());
        auto faults = world.faults();
        faults.missingFrameworks.insert("CoreSimulator");
        world.writeFaults(faults);
        auto text = errorOf([] { SimulatorControlBootstrap({}); });
        fs::remove_all(SimulatedWorld::root());
        std::fprintf(stderr, "%s\n", text.c_str());
        std::exit(3);
      },
      ::testing::ExitedWithCode(3),
      "Failed to load the bundle for path .*/Library/Developer/PrivateFrameworks/CoreSimulator\\.framework");
}

}  // namespace
}  // namespace QZSimulatorControl

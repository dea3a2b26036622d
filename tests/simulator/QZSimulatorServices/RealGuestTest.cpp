// The host side of the bridge against the real guest program staged into a
// booted simulated device: the shared guest is started, adopted and shut
// down, a busy one makes way for a private one, and one-shot and
// command-line runs answer with the guest's own texts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace QZSimulatorServices {
namespace {

namespace fs = std::filesystem;
using namespace QZSimulatorBridgeProtocol;
using QZControlCore::errorOf;
using QZControlCore::RecordingLogger;
using QZSimulatorControl::SimulatedWorld;
using QZSimulatorControl::Simulator;

class RealGuest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{
      QZSimulatorControl::SimulatorControlConfiguration(std::nullopt, logger)};
  std::shared_ptr<Simulator> simulator;
  std::optional<std::string> previousResources;

  void SetUp() override {
    // The real guest in place of the stand-in the other tests stage.
    auto resources = SimulatedWorld::root() + "/RealResources";
    fs::create_directories(resources);
    // Staged beside and moved into place: a guest of an earlier test may
    // still be running the file there ("Text file busy" to a copy over it).
    fs::copy_file(std::string(PLAXON_BINARY_DIR) + "/bin/Venmoor", resources + "/Venmoor-iOS.staged",
                  fs::copy_options::overwrite_existing);
    fs::rename(resources + "/Venmoor-iOS.staged", resources + "/Venmoor-iOS");
    previousResources = QZControlCore::BundledResources::hostDirectoryPath();
    QZControlCore::BundledResources::setHostDirectoryPath(resources);
    simulator =
        bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
    simulator->lifecycleCommands()->boot(QZSimulatorControl::SimulatorBootConfiguration::defaultConfiguration());
  }
  void TearDown() override {
    if (simulator) simulator->powerCommands()->shutdown();
    QZControlCore::BundledResources::setHostDirectoryPath(previousResources);
  }

  std::string sharedSocket() const { return VenmoorSocket::sharedPath(VenmoorSocket::directory(), simulator->udid()); }
  static bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }
};

TEST_F(RealGuest, TheSharedGuestServesIsAdoptedAndShutsDownOnRequest) {
  EXPECT_EQ(venmoor(simulator, {BridgeCommands::Ping{}}), (BridgeResult{0, std::nullopt, {}}));
  EXPECT_TRUE(fs::exists(sharedSocket()));
  EXPECT_EQ(venmoor(simulator, {BridgeCommands::Shutdown{}}), (BridgeResult{0, std::nullopt, {}}));
  EXPECT_TRUE(logger->contains("Adopted the Venmoor guest already serving on " + sharedSocket()));
  // The guest answered, logged and left, taking its socket with it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(sharedSocket()); }));
}

TEST_F(RealGuest, ABusySharedGuestMakesWayForAPrivateOne) {
  venmoor(simulator, {BridgeCommands::Ping{}});
  auto holder = SimulatorIPC::IPCSocket::connect(sharedSocket(), 5);
  ASSERT_TRUE(holder);
  EXPECT_EQ(venmoor(simulator, {BridgeCommands::Ping{}}), (BridgeResult{0, std::nullopt, {}}));
  EXPECT_TRUE(logger->contains("The Venmoor guest on " + sharedSocket() +
                               " is serving another client; starting a private one on "));
  ::close(*holder);
}

TEST_F(RealGuest, RequestErrorsAndCommandLineFailuresCarryTheGuestsTexts) {
  // An accessibility request that breaks a guest-side check fails there.
  auto result = venmoor(simulator, command(BridgeAXRequest{BridgeAXRequests::Read{0, {}, std::nullopt}}));
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_TRUE(result.accessibility());
  EXPECT_FALSE(result.accessibility()->succeeded());

  auto message = errorOf([&] { runVenmoor(simulator, "repl", "stop", {}); });
  EXPECT_TRUE(message.starts_with("Venmoor repl stop failed with exit code 1: ")) << message;
  EXPECT_NE(message.find("Unknown repl action: stop"), std::string::npos) << message;
}

/// The stream's next event, or nothing when none comes within 30 seconds.
std::optional<SimulatorSettingsEvent> nextEvent(QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>& events) {
  std::stop_source timeout;
  std::jthread timer([&](std::stop_token done) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    never.wait_for(guard, done, std::chrono::seconds(30), [] { return false; });
    if (!done.stop_requested()) timeout.request_stop();
  });
  return events.next(timeout.get_token());
}

std::optional<bool> reduceMotion(const std::optional<SimulatorSettingsEvent>& event) {
  auto snapshot = event ? std::get_if<SimulatorSettingsSnapshot>(&event->value) : nullptr;
  return snapshot ? std::optional(snapshot->reduceMotionEnabled) : std::nullopt;
}

TEST_F(RealGuest, SettingsStreamAChangeMadeThroughAnotherGuestUntilCancelled) {
  SimulatorPreferencesCommands preferences(simulator);
  auto events = preferences.settings();
  EXPECT_EQ(reduceMotion(nextEvent(*events)), false);
  preferences.apply(SimulatorSettingResolution::resolve("reduce-motion", "enable"));
  EXPECT_EQ(reduceMotion(nextEvent(*events)), true);
  events->cancel();
  EXPECT_EQ(events->next(), std::nullopt);

  // The guest that streamed is gone; a new stream starts its own.
  auto again = preferences.settings();
  EXPECT_EQ(reduceMotion(nextEvent(*again)), true);
  again->cancel();
}

}  // namespace
}  // namespace QZSimulatorServices

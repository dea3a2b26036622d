// The host side of the bridge against the real guest program staged into a
// booted simulated device: the shared guest is started, adopted and shut
// down, a busy one makes way for a private one, and one-shot and
// command-line runs answer with the guest's own texts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
    fs::copy_file(std::string(PLAXON_BINARY_DIR) + "/bin/Venmoor", resources + "/Venmoor-iOS",
                  fs::copy_options::overwrite_existing);
    previousResources = QZControlCore::BundledResources::hostDirectoryPath();
    QZControlCore::BundledResources::setHostDirectoryPath(resources);
    simulator =
        bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
    simulator->lifecycleCommands()->boot(QZSimulatorControl::SimulatorBootConfiguration::defaultConfiguration());
  }
  void TearDown() override {
    simulator->powerCommands()->shutdown();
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

}  // namespace
}  // namespace QZSimulatorServices

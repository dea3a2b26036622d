// The host side of the bridge against a stand-in guest run inside a booted
// simulated device: starting and adopting the shared guest, falling back to
// a private one, one-shot runs and their staging, and the failure texts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZSimulatorControl/GuestWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "QZSimulatorServices/bridge/VenmoorError.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace QZSimulatorServices {
namespace {

namespace fs = std::filesystem;
using namespace QZSimulatorBridgeProtocol;
using QZControlCore::errorOf;
using QZControlCore::RecordingLogger;
using QZSimulatorControl::Simulator;

// The fixture's tests boot a simulated device, send requests through the host side of the bridge
// and judge the outcome by three traces: the answer or error text, the recorded log, and the start
// log that the guest keeps in the device's home. That last log shows whether a guest was started,
// adopted or refused, and with which arguments. A test that wants misbehaviour writes the control
// file before its first request, since the guest reads its startup settings only then. The naming
// test at the end needs no device. Registering the environment in a static initialiser puts it in
// place before any test runs, and GoogleTest owns it afterwards.
const auto* world = ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::GuestWorld("fake-venmoor"));

class Guest : public ::testing::Test {
 protected:
  // Declared before bootstrap, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{
      QZSimulatorControl::SimulatorControlConfiguration(std::nullopt, logger)};
  std::shared_ptr<Simulator> simulator;

  void SetUp() override {
    // Every test creates its own device, so the guest's start log begins empty and the counts
    // below are exact.
    simulator =
        bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
    simulator->lifecycleCommands()->boot(QZSimulatorControl::SimulatorBootConfiguration::defaultConfiguration());
  }
  // Shutting the device down ends every guest it runs.
  void TearDown() override { simulator->powerCommands()->shutdown(); }

  // The guest sees this same directory as its HOME, which is how both sides find the control file
  // and the log.
  std::string home() const { return *simulator->dataDirectory(); }
  std::string sharedSocket() const { return VenmoorSocket::sharedPath(VenmoorSocket::directory(), simulator->udid()); }
  // Each call replaces the whole file, so settings from an earlier call do not carry over.
  void control(const nlohmann::json& settings) const {
    std::ofstream(home() + "/fake-venmoor.json") << settings.dump();
  }

  /// Every start of the guest, in order: its pid and arguments.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    // No log file means that no guest has started yet, and the list is then empty.
    std::ifstream in(home() + "/fake-venmoor.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Keeps only the serving starts, leaving out one-shot runs. Each is returned as JSON text, so a
  // test can compare a whole command line at once.
  std::vector<std::string> serveStarts() const {
    std::vector<std::string> out;
    for (const auto& start : starts())
      if (start["args"][0] == "serve") out.push_back(start["args"].dump());
    return out;
  }
};

BridgeCommand ping() { return {BridgeCommands::Ping{}}; }

// Two requests must share one guest process: the first starts it, the second finds it through its
// socket.
TEST_F(Guest, FirstRequestStartsTheSharedGuestAndTheNextAdoptsIt) {
  EXPECT_EQ(venmoor(simulator, ping()), (BridgeResult{0, std::nullopt, {}}));
  // The full command line is compared, which also proves that a shared guest is not told to exit
  // on disconnect; it has to outlive its first client.
  EXPECT_EQ(serveStarts(),
            std::vector<std::string>{nlohmann::json({"serve", sharedSocket(), "--idle-timeout", "300"}).dump()});
  EXPECT_FALSE(logger->contains("Adopted the Venmoor guest"));

  auto locked = runVenmoor(simulator, BridgeCommand{BridgeCommands::LockScreen{BridgeCommands::LockScreen::State{}}});
  EXPECT_EQ(locked, "{\"locked\":false}\n");
  EXPECT_TRUE(logger->contains("Adopted the Venmoor guest already serving on " + sharedSocket()));
  EXPECT_EQ(serveStarts().size(), 1u);

  // The directory holding the sockets is the user's alone.
  struct stat info {};
  // lstat does not follow links, so a link in place of the directory would be examined itself.
  ASSERT_EQ(::lstat(VenmoorSocket::directory().c_str(), &info), 0);
  // The mask drops the file type and leaves the permission bits, which must be 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(errorOf([&] { runVenmoor(simulator, BridgeCommand{BridgeCommands::ClearPhotos{}}); }),
            "Venmoor photos clear failed with exit code 1: unsupported");
}

TEST_F(Guest, ASharedGuestBusyWithAnotherClientMakesThisServerStartAPrivateOne) {
  // This request only gets the shared guest running, so that there is something to occupy.
  venmoor(simulator, ping());
  // Another client holds the shared guest (it serves one client at a time,
  // in the order they connected).
  auto other = SimulatorIPC::IPCSocket::connect(sharedSocket(), 5);
  ASSERT_TRUE(other);
  venmoor(simulator, ping());
  ::close(*other);
  auto serves = serveStarts();
  ASSERT_EQ(serves.size(), 2u);
  // The arguments are "serve", the path, "--idle-timeout", its value, "--exit-on-disconnect" and
  // "1", at indexes 0 to 5. The idle value at index 3 is left unchecked.
  auto privateStart = nlohmann::json::parse(serves[1]);
  EXPECT_EQ(privateStart[2], "--idle-timeout");
  // A private guest has a single client, so it ends when that client leaves and does not linger.
  EXPECT_EQ(privateStart[4], "--exit-on-disconnect");
  EXPECT_EQ(privateStart[5], "1");
  std::string privatePath = privateStart[1];
  EXPECT_TRUE(logger->contains("The Venmoor guest on " + sharedSocket() +
                               " is serving another client; starting a private one on " + privatePath));
  // The private connection serves the later requests of this transport.
  venmoor(simulator, ping());
  // The shared guest's other client has gone by now, yet no third start appears: the transport
  // keeps to its private guest.
  EXPECT_EQ(serveStarts().size(), 2u);
}

TEST_F(Guest, AGuestExitingBeforeItBindsIsReported) {
  control({{"serveExit", 3}});
  // The guest exits with 3 before binding, so the error must name its pid and code rather than
  // report a timeout.
  auto message = errorOf([&] { venmoor(simulator, ping()); });
  // A ping may be repeated: the text names the last guest started.
  auto pid = starts().back()["pid"].get<int>();
  EXPECT_EQ(message, "Venmoor ping did not complete: The axbridge guest (pid " + std::to_string(pid) +
                         ") exited with code 3 before binding its serve socket at " + sharedSocket());
}

TEST_F(Guest, APrivateGuestThatCannotBeReachedIsTerminated) {
  control({{"serveHang", true}});
  auto transport = venmoorTransport(simulator, BridgeServiceScope::exclusive);
  // Transports are kept per scope: the same simulator and scope give the same object, another
  // scope gives a different one.
  EXPECT_EQ(transport, venmoorTransport(simulator, BridgeServiceScope::exclusive));
  EXPECT_NE(transport, venmoorTransport(simulator, BridgeServiceScope::shared));
  auto request = BridgeRequest::make(ping(), makeBridgeUUID());
  auto message = errorOf([&] { transport->exchange(request, std::nullopt); });
  // Only the beginning is compared, because the private socket's path is not known to the test.
  EXPECT_TRUE(message.starts_with("The axbridge guest failed: timed out connecting to the serve socket at "))
      << message;
  EXPECT_TRUE(logger->contains("Could not reach the Venmoor guest just spawned on "));
  // A ping may be retried: two guests were started, and neither is left running.
  auto all = starts();
  ASSERT_EQ(all.size(), 2u);
  // Signal 0 delivers nothing and only asks whether the process can be signalled; a nonzero result
  // is expected for a guest that has been ended.
  for (const auto& start : all) EXPECT_NE(::kill(start["pid"].get<int>(), 0), 0) << start.dump();
}

TEST_F(Guest, StreamsRunOnTheirOwnPrivateGuest) {
  auto transport = venmoorTransport(simulator, BridgeServiceScope::shared);
  auto answers = transport->stream(BridgeAXRequest{BridgeAXRequests::Quiescence{}});
  std::vector<BridgeAXAnswer> seen;
  while (auto answer = answers->next()) seen.push_back(*answer);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (BridgeAXAnswer{BridgeAXQuiescenceEvent{BridgeAXQuiescenceEvent::TouchesCompleted{3}}}));
  auto serves = serveStarts();
  // The transport was asked for with shared scope, yet the only serving guest is one that exits on
  // disconnect, so the stream did not occupy a shared guest.
  ASSERT_EQ(serves.size(), 1u);
  EXPECT_NE(serves[0].find("--exit-on-disconnect"), std::string::npos);

  // After the stream has ended, the same transport still answers single requests.
  auto reply = transport->send(BridgeAXRequest{BridgeAXRequests::Displays{}});
  EXPECT_TRUE(std::holds_alternative<BridgeAXDisplayInventory>(reply.answer.value));
  EXPECT_GT(reply.frameBytes, 0);
}

// Follows one command through its route, its staging and the argument limit, and then uses the
// one-shot transport directly.
TEST_F(Guest, OneShotRunsAreStagedByRouteAndChecked) {
  BridgeCommand delivered{BridgeCommands::Notifications{BridgeCommands::Notifications::Delivered{"com.example.App"}}};
  EXPECT_EQ(route(delivered).oneShotBundleIdentity, "com.example.App");
  auto result = venmoor(simulator, delivered);
  ASSERT_EQ(result.answers.size(), 1u);
  EXPECT_EQ(std::get<BridgeDeliveredNotification>(result.answers[0].value).identifier, "com.example.App");
  // The answer came without any serving guest.
  EXPECT_EQ(serveStarts().size(), 0u);

  // A slash cannot be part of a directory name, so no one-shot identity can be formed and the
  // request takes the persistent route.
  BridgeCommand oddName{BridgeCommands::Notifications{BridgeCommands::Notifications::Delivered{"com/example"}}};
  EXPECT_TRUE(route(oddName).isPersistent());

  // A request too large for one argument is refused before anything runs.
  std::string huge(200000, 'a');
  // The name is long but consists of letters only, so it is the request's size that is refused and
  // not the identity.
  BridgeCommand large{BridgeCommands::Notifications{BridgeCommands::Notifications::Delivered{huge}}};
  auto before = starts().size();
  auto message = errorOf([&] { venmoor(simulator, large); });
  // The start and end of the text are checked separately, leaving out the two byte counts between
  // them.
  EXPECT_TRUE(message.starts_with("Venmoor notifications delivered did not complete: the request is ")) << message;
  EXPECT_TRUE(message.ends_with("-byte limit of a one-shot guest's command line")) << message;
  // An unchanged count of starts shows that the refusal came before any launch.
  EXPECT_EQ(starts().size(), before);

  AXBridgeOneshotTransport oneShot(simulator);
  auto reply = oneShot.send(BridgeAXRequest{BridgeAXRequests::Displays{}});
  EXPECT_TRUE(std::holds_alternative<BridgeAXDisplayInventory>(reply.answer.value));
}

TEST_F(Guest, TheCommandLineRunsOnce) {
  // The words come back on standard output, so this also checks that they reach the guest whole
  // and in order.
  EXPECT_EQ(runVenmoor(simulator, "echo", "words", {}), "echo words\n");
  EXPECT_TRUE(logger->contains("Venmoor echo words completed successfully"));
  EXPECT_EQ(errorOf([&] { runVenmoor(simulator, "fail", "now", {}); }),
            "Venmoor fail now failed with exit code 3: boom\n");
}

TEST(GuestNaming, LabelsStagingAndSocketNames) {
  struct Case {
    BridgeCommand command;
    std::string label;
  };
  // Each label joins a service and an action with a space; ping has no action and stands alone.
  const Case cases[] = {
      {{BridgeCommands::DynamicStore{BridgeCommands::DynamicStore::Restore{"k", {}}}}, "dynamic-store restore"},
      {{BridgeCommands::Notifications{BridgeCommands::Notifications::ClearDelivered{"b"}}},
       "notifications clear-delivered"},
      {{BridgeCommands::LockScreen{BridgeCommands::LockScreen::Unlock{}}}, "lock-screen unlock"},
      {command(BridgeAXRequest{BridgeAXRequests::DeviceSettingRead{"voiceover"}}), "accessibility settings-get"},
      {ping(), "ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceAndAction(c.command), c.label);

  // Letters, digits, dots and hyphens are accepted. Three dots are an ordinary file name, unlike
  // "." and "..", which stand for the directory itself and its parent and are refused below.
  for (const char* ok : {"com.example.App", "a-b.c-1", "..."}) EXPECT_EQ(VenmoorStaging::bundleIdentity(ok), ok);
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a_b", "\xC3\xA9"})
    EXPECT_EQ(VenmoorStaging::bundleIdentity(bad), std::nullopt) << bad;

  // The identifier loses its hyphens and is put in upper case, so 36 characters become 32.
  EXPECT_EQ(VenmoorSocket::sharedPath("/d", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"),
            "/d/3F2504E04F8911D39A0C0305E82C3301.sock");
  EXPECT_EQ(venmoorFileName(QZControlCore::ProductFamily::appleTV), "Venmoor-tvOS");
  // A family without a guest file of its own, such as the Mac, gets the iOS name.
  EXPECT_EQ(venmoorFileName(QZControlCore::ProductFamily::mac), "Venmoor-iOS");
  EXPECT_EQ(VenmoorError::failureDetails("boom\n", ""), "boom\n");
  EXPECT_EQ(VenmoorError::failureDetails("", ""), "no output");
  // With two texts the first comes first, on its own line; a single text is kept unchanged, and
  // two empty ones give "no output".
  EXPECT_EQ(VenmoorError::failureDetails("e", "o"), "e\no");
  EXPECT_STREQ(SimulatorNotificationError::undecodableDeliveredNotification("{x", "bad json").what(),
               "Failed to decode delivered notification '{x': bad json");
}

}  // namespace
}  // namespace QZSimulatorServices

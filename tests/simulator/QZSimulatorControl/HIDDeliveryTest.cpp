// HID input end to end against a booted simulated device: the negotiated
// transport, what reaches the device's HID log, the daemon's liveness probe
// under a fault, the Purple port when SpringBoard stops draining it, and
// orientation writes and reads for each motion state.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorPurpleHIDTransport.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/orientation/SimulatorCapabilities.hpp"
#include "QZSimulatorControl/orientation/SimulatorOrientation.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorControl {
namespace {

using nlohmann::json;
using QZControlCore::errorOf;
using QZControlCore::RecordingLogger;

// Prepares the shared simulated world before each test and puts it back afterwards. A test calls
// boot() first, since the helpers that read the device's files dereference the simulator, and then
// compares what it sent with the device's own log.
class HIDDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto world = simplat::World(SimulatedWorld::root());
    auto platform = world.platform();
    // Kept before any change, so TearDown can write back the platform exactly as it was found.
    original_ = platform;
    const std::string type = "com.apple.CoreSimulator.SimDeviceType.iPhone-13";
    // Adds the phone type only when the platform lacks it, and lists it in every runtime as well.
    // Its 1170 by 2532 pixels at scale 3 give the 390 by 844 points that the tap coordinates rely
    // on.
    if (std::none_of(platform.deviceTypes.begin(), platform.deviceTypes.end(),
                     [&](const auto& t) { return t.identifier == type; })) {
      platform.deviceTypes.push_back({type, "iPhone 13", 1, 1170, 2532, 3, "single", {}});
      for (auto& runtime : platform.runtimes) runtime.supportedDeviceTypes.push_back(type);
    }
    // A virtual call, which works here because SetUp runs on the fully built object. That is how a
    // derived fixture picks another version before anything boots.
    platform.coreSimulatorVersion = coreSimulatorVersion();
    world.writePlatform(platform);
    QZControlCore::ControlCoreGlobalConfiguration::setDefaultLogger(logger);
    DTUHIDTiming quick;
    quick.livenessTimeout = 2.0;  // generous: a loaded machine must not turn a reply into a retry
    quick.attemptPause = 0.1;
    // This timing applies to the whole process, so TearDown has to reset it or later tests would
    // run with the short values.
    DTUHIDTiming::setProcess(quick);
  }
  void TearDown() override {
    // Null when a test stopped before boot() created a simulator. Otherwise the HID connection is
    // closed while the device is still up, and the device is shut down after that.
    if (simulator) {
      simulator->hid()->disconnect();
      simulator->powerCommands()->shutdown();
    }
    simplat::World(SimulatedWorld::root()).writePlatform(original_);
    // Clears the faults a test injected, which would otherwise still be in the world when the next
    // test starts.
    simplat::World(SimulatedWorld::root()).writeFaults({});
    DTUHIDTiming::setProcess({});
  }
  virtual std::string coreSimulatorVersion() const { return "1155.4"; }

  // Creates a new device by type name, so the type has to be in the platform by now. It returns
  // only after the device is usable, with 30 seconds as the limit, and stores it in the fixture
  // for TearDown.
  std::shared_ptr<Simulator> boot(const std::string& type = "iPhone 13") {
    simulator = bootstrap.set()->createSimulator({SimulatorSelector::name(type), std::nullopt});
    simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
    simulator->lifecycleCommands()->resolveUsable(QZControlCore::PollDeadline(30, "the boot"));
    return simulator;
  }
  // Runs the command line tool against the same root as this process. The result is the status
  // from std::system, so tests compare it with 0 for success.
  int simplatctl(const std::string& arguments) const {
    auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + SimulatedWorld::root();
    return std::system((tool + " " + arguments).c_str());
  }
  // Reads the whole log again on each call, one JSON object per line, in the order the device
  // wrote them. A log that does not exist yet gives an empty list.
  std::vector<json> hidLog() const {
    std::ifstream log(*simulator->dataDirectory() + "/simplat/hid.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(json::parse(line));
    return lines;
  }
  /// The device logs events from its own threads, and a drain is a pause,
  /// not an acknowledgement: wait for the lines a test expects.
  std::vector<json> hidLogOnce(std::size_t count) const {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hidLog().size() < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Returns whatever is there, even after the 20 seconds have run out, so callers check the size
    // themselves. Extra lines are not cut off, which lets those checks notice unexpected events.
    return hidLog();
  }
  /// The main display's rotation as the device keeps it.
  std::string mainRotation() const {
    // Parsing is told not to throw, so an absent or half-written file yields an empty string
    // instead of an exception.
    std::ifstream file(*simulator->dataDirectory() + "/simplat/displays.json");
    auto state = json::parse(file, nullptr, false);
    return state.is_object() ? state.value(json::json_pointer("/rotations/0"), std::string()) : std::string();
  }
  // Matches a complete log line, not a part of one.
  bool logged(const std::string& text) const {
    auto lines = logger->lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration()};
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<Simulator> simulator;
  simplat::PlatformInfo original_;
};

TEST_F(HIDDeliveryTest, TapReachesTheDigitizerAsStartThenEndAtTheScreenCentre) {
  boot();
  auto hid = simulator->hid()->connect();
  EXPECT_EQ(hid->transport().kind(), SimulatorHIDTransport::Kind::dtuhid);
  EXPECT_TRUE(logged("Negotiated the dtuhid HID transport"));
  EXPECT_EQ(simulator->hid()->connect(), hid) << "one engine per simulator";

  // A separate logger for the sends, so the comparison below sees only their lines and none from
  // the negotiation.
  auto sendLog = std::make_shared<RecordingLogger>();
  hid->send(SimulatorHIDEvent::tapAt(195, 422), sendLog, SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
  auto lines = hidLogOnce(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json::parse(R"({"kind":"digitizer","event_type":"start","point":[0.5,0.5],)"
                                  R"("pixel":[585.0,1266.0],"edge":0,"target":0})"));
  EXPECT_EQ(lines[1]["event_type"], "end");
  EXPECT_EQ(lines[1]["point"], json::parse("[0.5,0.5]"));
  // One line for the down and one for the up, both without the coordinates.
  EXPECT_EQ(sendLog->lines(), (std::vector<std::string>{"Sending Touch <hidden>", "Sending Touch <hidden>"}));
  // The connection reports one generation for what was sent and one for what was drained. They are
  // equal only when nothing sent is still waiting for a drain.
  auto drained = [&] {
    auto [sent, drained] = hid->transport().digitizer()->connection()->generations();
    return sent == drained;
  };
  EXPECT_TRUE(drained()) << "perEvent drains before returning";
  hid->send(SimulatorHIDEvent::tapAt(1, 1), sendLog, SimulatorHIDDrain::onClose,
            QZControlCore::DisplaySelection::active());
  EXPECT_FALSE(drained()) << "onClose leaves the drain to later";

  hid->send(SimulatorHIDEvent::shortButtonPress(SimulatorHIDButton::homeButton), sendLog, SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
  // Draining after the button press also covers the tap that was left undrained, so the two
  // generations meet again.
  EXPECT_TRUE(drained());
  // Two taps give four lines and the button press gives two, so the button's down is at index 4.
  lines = hidLogOnce(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], json::parse(R"({"kind":"button","usage_page":12,"usage":64,"state":"down"})"));
}

// Places a button and a counter in the device's accessibility scene, then uses the counter's label
// to tell whether a touch counted as a press.
TEST_F(HIDDeliveryTest, ATapPressesTheAccessibilityElementUnderItAndASwipeDoesNot) {
  boot();
  simplat::ax::SceneDirectory scenes(*simulator->dataDirectory());
  simplat::ax::Scene scene;
  // The scene is filed under this test's own process id, and the same id is then made frontmost so
  // that a tap is matched against this scene.
  scene.pid = static_cast<int>(::getpid());
  scene.root.id = 1;
  scene.root.frame = simplat::ax::Frame{0, 0, 390, 844};
  simplat::ax::Element button, count;
  button.id = 2;
  // Covers x from 150 to 240 and y from 400 to 444, so the tap at (195, 422) hits its middle.
  button.frame = simplat::ax::Frame{150, 400, 90, 44};
  // Pressing the button increments element 3, the counter below, so its label goes from "Count: 0"
  // to "Count: 1".
  button.actions["press"] = {simplat::ax::Effect{simplat::ax::Effect::Kind::increment, 3, nullptr}};
  count.id = 3;
  count.label = "Count: 0";
  scene.root.children = {button, count};
  scenes.write(scene);
  scenes.setFrontmost(scene.pid);
  // Reads the stored scene afresh each time, because the press is applied by the device and not to
  // the local copy.
  auto label = [&] { return simplat::ax::find(scenes.read(scene.pid)->root, 3)->label.value_or(""); };

  auto hid = simulator->hid()->connect();
  hid->send(SimulatorHIDEvent::tapAt(195, 422), logger, SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (label() == "Count: 0" && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(label(), "Count: 1");

  // A swipe that ends on the button is no tap.
  hid->send(SimulatorHIDEvent::swipe(195, 700, 195, 422, 50, 0.1), logger, SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
  // Counts finished touches. The tap accounts for one, so a second end shows that the whole swipe
  // has arrived; checking the label earlier could pass before the swipe had any chance to press
  // the button.
  auto ends = [&] {
    auto lines = hidLog();
    return std::count_if(lines.begin(), lines.end(), [](const json& line) { return line["event_type"] == "end"; });
  };
  // Shares the deadline set for the tap, so both waits together are bounded by 20 seconds.
  while (ends() < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ends(), 2);
  EXPECT_EQ(label(), "Count: 1");
}

// Adds a two-display variant of the phone, makes its second display the active one and checks that
// a tap carries that display's digitizer target.
TEST_F(HIDDeliveryTest, ATapOnADualDisplayDeviceGoesToTheSelectedDisplaysDigitizer) {
  simplat::World world(SimulatedWorld::root());
  auto platform = world.platform();
  // The result is dereferenced without a check, which relies on SetUp having put the phone type
  // into the platform.
  auto dual = *std::find_if(platform.deviceTypes.begin(), platform.deviceTypes.end(),
                            [](const auto& t) { return t.name == "iPhone 13"; });
  dual.identifier += "-dual";
  dual.name = "iPhone 13 dual";
  dual.displayProfile = "dual";
  platform.deviceTypes.push_back(dual);
  // The new type also has to be listed by the runtimes, and the platform written, before boot()
  // looks the type up by name. TearDown's restore removes it again.
  for (auto& runtime : platform.runtimes) runtime.supportedDeviceTypes.push_back(dual.identifier);
  world.writePlatform(platform);
  boot("iPhone 13 dual");
  {
    // Display indices start at 0, so 1 means the second display. The surrounding block closes the
    // file, which flushes it before the polling below begins.
    std::ofstream state(*simulator->dataDirectory() + "/simplat/displays.json");
    state << R"({"active":1})";
  }
  const auto second = simulator->udid() + "-display-1";
  // Gives the display only when resolution picks the second one. Any other outcome counts as not
  // yet, so the loop below keeps polling until the change of active display is noticed.
  auto selected = [&]() -> std::optional<SimulatorDisplay> {
    auto resolution = simulator->displays()->resolveDisplay();
    auto* chosen =
        resolution.target() ? std::get_if<SimulatorDisplayTarget::Selected>(&resolution.target()->value) : nullptr;
    if (!chosen || chosen->display.uniqueID != second) return std::nullopt;
    return chosen->display;
  };
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!selected() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto display = selected();
  ASSERT_TRUE(display) << "the second display becomes the active one";
  EXPECT_TRUE(simulatorCapabilities(*simulator).multipleDisplays);
  // Index and target differ by one: display 1 has target 2. The value is compared with both log
  // lines below.
  auto target = simulator->displays()->digitizerTarget(*display);
  EXPECT_EQ(target, 2u) << "the first display's touchscreen is target 1";

  simulator->hid()->connect()->send(SimulatorHIDEvent::tapAt(10, 10), logger, SimulatorHIDDrain::perEvent,
                                    QZControlCore::DisplaySelection::active());
  auto lines = hidLogOnce(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event_type"], "start");
  EXPECT_EQ(lines[0]["target"], target);
  EXPECT_EQ(lines[1]["target"], target);
}

// On this device type touches are refused, the trackpad pan goes over Indigo and the remote's menu
// button arrives as a keyboard event, all through one mixed transport.
TEST_F(HIDDeliveryTest, AppleTVKeepsIndigoBesideTheDigitizerForTheRemotesTrackpad) {
  boot("Apple TV 4K (3rd generation)");
  auto hid = simulator->hid()->connect();
  ASSERT_EQ(hid->transport().kind(), SimulatorHIDTransport::Kind::mixed);
  auto active = QZControlCore::DisplaySelection::active();
  // The refused tap must leave nothing in the log, as the five lines counted below belong to the
  // pan and the button alone.
  EXPECT_EQ(errorOf([&] { hid->send(SimulatorHIDEvent::tapAt(10, 10), logger, SimulatorHIDDrain::perEvent, active); }),
            "Touch input is not supported on tvOS targets (no touchscreen)");
  // make() returns an optional; both points lie inside the 0 to 1 range, so they are dereferenced
  // directly.
  auto from = *SimulatorTrackpadPoint::make(0.2, 0.5), to = *SimulatorTrackpadPoint::make(0.8, 0.5);
  hid->send(SimulatorHIDEvent::pan(from, to, 1, 0), logger, SimulatorHIDDrain::perEvent, active);
  hid->send(SimulatorHIDEvent::remoteButton(SimulatorHIDRemoteButton::menu), logger, SimulatorHIDDrain::perEvent,
            active);
  // The pan logs began, changed and ended, and the button logs down and up, which makes five.
  auto lines = hidLogOnce(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["event_type"], "began");
  EXPECT_EQ(lines[1]["event_type"], "changed");
  EXPECT_EQ(lines[2], json::parse(R"({"kind":"indigo","event_type":"ended","point":[0.8,0.5]})"));
  EXPECT_EQ(lines[3], json::parse(R"({"kind":"keyboard","usage":41,"state":"down"})"));
}

TEST_F(HIDDeliveryTest, UnansweredLivenessProbesAreRetriedAndLogged) {
  boot();
  // Set after the boot but before connect(), because the probes are sent while connecting.
  ASSERT_EQ(simplatctl("fault hid-missed-probes " + simulator->udid() + " 2"), 0);
  auto hid = simulator->hid()->connect();
  EXPECT_EQ(hid->transport().kind(), SimulatorHIDTransport::Kind::dtuhid);
  auto retries = 0;
  for (const auto& line : logger->lines()) {
    if (line.starts_with("dtuhidd did not answer the liveness probe (attempt ")) ++retries;
  }
  // Two probes go unanswered, so attempts 1 and 2 are logged and the third succeeds. The
  // connection then works normally, as the tap below shows.
  EXPECT_EQ(retries, 2);
  EXPECT_TRUE(logged("dtuhidd did not answer the liveness probe (attempt 2 of 5): no reply before the deadline"));
  hid->send(SimulatorHIDEvent::tapAt(10, 10), logger, SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
  EXPECT_EQ(hidLogOnce(2).size(), 2u);
}

// Covers two ways connecting can fail: a service that does not exist fails at once, while a daemon
// that stays silent fails only after all attempts are used up.
TEST_F(HIDDeliveryTest, ConnectionFailuresBecomeHIDErrors) {
  boot();
  ASSERT_EQ(
      simplatctl("fault missing-service " + simulator->udid() + " com.apple.coredevice.feature.remote.hid.digitizer"),
      0);
  EXPECT_EQ(errorOf([&] { simulator->hid()->connect(); }),
            "The simulator's runtime does not vend the dtuhidd service "
            "(com.apple.coredevice.feature.remote.hid.digitizer)");
  for (const auto& line : logger->lines()) {
    EXPECT_FALSE(line.starts_with("dtuhidd did not answer")) << "a service that is not vended is not retried";
  }

  // The service fault has to go first, or the second connect() would fail on the lookup and never
  // reach the probes.
  ASSERT_EQ(simplatctl("fault clear " + simulator->udid()), 0);
  // Nine missed probes are more than the five attempts allowed, so no attempt gets a reply.
  ASSERT_EQ(simplatctl("fault hid-missed-probes " + simulator->udid() + " 9"), 0);
  auto text = errorOf([&] { simulator->hid()->connect(); });
  EXPECT_EQ(text,
            "dtuhidd did not answer a liveness probe in 5 attempts (no reply before the deadline) — the daemon "
            "is not running and launchd is not keeping it up, so every HID event sent to it would be discarded "
            "without error");
}

// Sends to a stalled port until its queue is full, checks the timeout error, then lets the port
// drain and checks that delivery resumes.
TEST_F(HIDDeliveryTest, FullPurpleQueueTimesOut) {
  boot();
  ASSERT_EQ(simplatctl("fault purple-stalled " + simulator->udid()), 0);
  std::string failure;
  // The test does not depend on the queue's length: it stops at the first failure, and 1000 sends
  // is only an upper limit.
  for (int sent = 0; sent < 1000 && failure.empty(); ++sent) {
    failure = errorOf([&] { simulator->purpleHID()->sendOrientation(SimulatorHIDDeviceOrientation::portrait); });
    // errorOf returns this text when nothing was thrown; clearing it keeps the loop going.
    if (failure == "<no error>") failure.clear();
  }
  // Only the start and the end are compared, because the port number between them varies.
  EXPECT_TRUE(failure.starts_with("mach_msg to PurpleWorkspacePort ")) << failure;
  EXPECT_TRUE(
      failure.ends_with(" timed out after 2000 ms — receive queue full, SpringBoard is likely not draining HID "
                        "events: (ipc/send) timed out"))
      << failure;

  ASSERT_EQ(simplatctl("fault clear " + simulator->udid()), 0);
  simulator->purpleHID()->sendLockDevice();
  // The orientations queued during the stall are delivered too, so the number of lines is not
  // fixed and only the first one is looked at.
  auto lines = hidLogOnce(1);
  ASSERT_FALSE(lines.empty()) << "the queue drains once SpringBoard runs again";
  EXPECT_EQ(lines[0]["kind"], "purple");
}

// With guest motion available, an orientation is sent as a vendor report, and reading it back and
// the display's rotation both follow it.
TEST_F(HIDDeliveryTest, OrientationWritesTakeTheVendorPathWhenTheGuestReportsMotion) {
  boot();
  writeOrientation(*simulator, SimulatorDeviceOrientation::landscapeLeft);
  auto lines = hidLogOnce(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], json::parse(R"({"kind":"vendor","usage_page":65377,"usage":91,)"
                                  R"("provider":"com.apple.Virtualization.VirtualMachines",)"
                                  R"("source":"orientation-picker-control","type":"enum","value":"landscape-left"})"));
  EXPECT_EQ(SimulatorOrientationProtocol::read(*simulator), SimulatorDeviceOrientation::landscapeLeft);
  EXPECT_EQ(mainRotation(), "rot270") << "the accepted orientation turns the main display";
  // This overload also takes the convention the value is expressed in. Upside down is the same in
  // both conventions, so it arrives as "pud" and turns the display to rot180.
  writeOrientation(*simulator, SimulatorHIDDeviceOrientation::portraitUpsideDown,
                   SimulatorOrientationConvention::interface);
  EXPECT_EQ(hidLogOnce(2).at(1)["value"], "pud");
  EXPECT_EQ(mainRotation(), "rot180");
  EXPECT_EQ(errorOf([&] { writeOrientation(*simulator, SimulatorDeviceOrientation::faceUp); }),
            "Device orientation faceUp cannot be set; choose portrait, portraitUpsideDown, landscapeLeft or "
            "landscapeRight");
  // The refused faceUp must not reach the device, so the log still holds the two earlier writes.
  EXPECT_EQ(hidLog().size(), 2u);
}

// The same writes as with guest motion, but the fault makes the guest report none, so they go to
// the Purple port as numbers.
TEST_F(HIDDeliveryTest, OrientationWritesGoToPurpleWithoutGuestMotion) {
  boot();
  ASSERT_EQ(simplatctl("fault motion-state " + simulator->udid() + " false"), 0);
  // With motion off and a single display, all three capabilities are false.
  EXPECT_EQ(simulatorCapabilities(*simulator), (SimulatorCapabilities{false, false, false}));
  writeOrientation(*simulator, SimulatorDeviceOrientation::landscapeLeft);
  auto lines = hidLogOnce(1);
  ASSERT_EQ(lines.size(), 1u);
  // Left and right swap between the two conventions, so the device's landscapeLeft is sent as 3.
  // The interface's landscapeLeft below is sent as 4 without a swap and reads back as the device's
  // landscapeRight.
  EXPECT_EQ(lines[0], json::parse(R"({"kind":"purple","event_type":"orientation","orientation":3})"))
      << "the device's landscape left is the interface's landscape right";
  writeOrientation(*simulator, SimulatorHIDDeviceOrientation::landscapeLeft, SimulatorOrientationConvention::interface);
  EXPECT_EQ(hidLogOnce(2).at(1)["orientation"], 4);
  EXPECT_EQ(SimulatorOrientationProtocol::read(*simulator), SimulatorDeviceOrientation::landscapeRight);
  EXPECT_EQ(mainRotation(), "rot90") << "the accepted orientation turns the main display";
}

/// A CoreSimulator older than 1155.4 negotiates Indigo.
class IndigoDeliveryTest : public HIDDeliveryTest {
 protected:
  // Read by the base SetUp when it writes the platform, so the device is already created under the
  // older version.
  std::string coreSimulatorVersion() const override { return "1051.1"; }
};

TEST_F(IndigoDeliveryTest, TapGoesOverIndigoAndTheNegotiationIsLogged) {
  boot();
  auto hid = simulator->hid()->connect();
  EXPECT_EQ(hid->transport().kind(), SimulatorHIDTransport::Kind::indigo);
  EXPECT_TRUE(logged("Negotiated the indigo HID transport"));
  hid->send(SimulatorHIDEvent::tapAt(195, 422), logger, SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
  auto lines = hidLogOnce(2);
  ASSERT_EQ(lines.size(), 2u);
  // The position is worked out as on the digitizer path, (0.5, 0.5) and (585, 1266), but down and
  // up are told apart by "state" here and not by the event type.
  EXPECT_EQ(lines[0], json::parse(R"({"kind":"indigo","event_type":"touch","point":[0.5,0.5],)"
                                  R"("pixel":[585.0,1266.0],"edge":0,"target":50,"state":"down"})"));
  EXPECT_EQ(lines[1]["state"], "up");

  simulator->hid()->disconnect();
  // The engine obtained before the disconnect still exists, but its client is disposed of, so
  // sending on it has to fail instead of dropping the event.
  EXPECT_EQ(errorOf([&] {
              hid->send(SimulatorHIDEvent::tapAt(1, 1), logger, SimulatorHIDDrain::perEvent,
                        QZControlCore::DisplaySelection::active());
            }),
            "Cannot Connect, HID client has already been disposed of");
}

}  // namespace
}  // namespace QZSimulatorControl

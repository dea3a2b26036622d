// The device's accessibility reads over readers that a test stands in for:
// the order of the frontmost methods, the retries while an application
// starts, and tap by label in a turned interface down to the HID log.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "WorldTools.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Registry.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {
namespace {

using namespace WorldTools;
using nlohmann::json;
using QZSimulatorServices::AXBridgeError;
using M = FrontmostMethod;

/// Readers whose answers a test scripts: per method, an error to throw
/// the next few times, else the document.
struct Script {
  std::mutex lock;
  std::vector<M> tried;
  std::set<M> unresolved;
  // Counts reads, not methods: each read that gets this far uses one up. A method listed in
  // unresolved throws before the count is looked at, so it leaves it unchanged.
  int starting = 0;
  json document;
};

// Stands in for the reader of one frontmost method, or for the host's reader when method is empty.
// Readers made for one test share its Script, so a change to the script shows in the next read of
// each.
class ScriptedReader : public AccessibilityReader {
 public:
  ScriptedReader(std::shared_ptr<Script> script, std::optional<M> method)
      : script_(std::move(script)), method_(method) {}
  json describe(const ReadQuery&, ReadKeys) override {
    std::lock_guard guard(script_->lock);
    // Thrown before the try is recorded, so tried() lists frontmost methods only.
    if (!method_) throw AXBridgeError::readerUnavailable("no host reader here");
    // Recorded ahead of the throws below, so failed attempts appear in the order too.
    script_->tried.push_back(*method_);
    if (script_->unresolved.contains(*method_)) throw AXBridgeError::frontmostUnresolved(*method_, "nothing in front");
    if (script_->starting > 0) {
      --script_->starting;
      throw AXBridgeError::applicationUnavailable(std::nullopt);
    }
    return script_->document;
  }
  // The point is ignored: a hit test gets the whole scripted document and counts as a try like any
  // other read.
  std::optional<json> hitTest(Point, ReadKeys keys) override { return describe({}, keys); }

 private:
  std::shared_ptr<Script> script_;
  std::optional<M> method_;
};

json element(const std::string& label, double x, double y, double width, double height) {
  return {{"label", label}, {"type", "Button"}, {"frame", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}}};
}

class DeviceReading : public ::testing::Test {
 protected:
  void SetUp() override {
    udid = createDevice("Read");
    control("boot " + udid + " --wait");
    // The closure copies the shared pointer, so readers stay valid on their own and still see what
    // the test scripts later.
    readerMaker() = [script = script](const auto&, std::optional<M> method) {
      return std::make_shared<ScriptedReader>(script, method);
    };
    device = registry.device(udid);
    // Non-blocking, so that logged() returns at once when nothing was written instead of hanging
    // the test.
    ASSERT_EQ(::pipe2(logs, O_CLOEXEC | O_NONBLOCK), 0);
    Wire::setDescriptors(1, logs[1]);
  }
  void TearDown() override {
    // Put back before the pipe is closed, so Wire is not left with a closed descriptor.
    Wire::setDescriptors(1, 2);
    ::close(logs[0]);
    ::close(logs[1]);
    control("shutdown " + udid);
  }
  // Empties the record as it returns it, so each expectation covers only the reads since the
  // previous call.
  std::vector<M> tried() {
    std::lock_guard guard(script->lock);
    auto order = script->tried;
    script->tried.clear();
    return order;
  }
  // Takes what one read returns, up to 1023 bytes; an empty pipe gives an empty string.
  std::string logged() {
    char text[1024] = {};
    auto n = ::read(logs[0], text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  }

  // Declaration order matters from here: set comes from bootstrap, and registry's lookup holds its
  // own copy of set.
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{QZSimulatorControl::SimulatorControlConfiguration()};
  std::shared_ptr<QZSimulatorControl::SimulatorSet> set = bootstrap.set();
  Registry registry{[set = set](const std::string& id) { return set->simulator(id); }};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::string udid;
  std::shared_ptr<Device> device;
  int logs[2] = {-1, -1};
};

TEST_F(DeviceReading, FrontmostMethodsAreTriedInTurnAndTheOneThatWorkedLeads) {
  script->document = {{"elements", json::array({element("Add", 10, 10, 20, 20)})}};
  script->unresolved = {M::windowServer};
  EXPECT_EQ(json::parse(device->inspect(std::nullopt, std::nullopt, MatchKey::label)), script->document);
  EXPECT_EQ(tried(), (std::vector<M>{M::windowServer, M::runningBoard}));
  device->inspect(std::nullopt, "Add", MatchKey::label);
  EXPECT_EQ(tried(), (std::vector<M>{M::runningBoard})) << "the method that worked is tried first";

  script->unresolved = {M::windowServer, M::runningBoard, M::centerPoint};
  try {
    device->inspect(std::nullopt, std::nullopt, MatchKey::label);
    ADD_FAILURE() << "no method resolves the frontmost application";
  } catch (const AXBridgeError& error) {
    // When every method fails, the caller gets the error of the last one tried.
    EXPECT_EQ(error.description(),
              AXBridgeError::frontmostUnresolved(M::centerPoint, "nothing in front").description());
  }
  // runningBoard still leads from the earlier success; the other two follow in their usual order.
  EXPECT_EQ(tried(), (std::vector<M>{M::runningBoard, M::windowServer, M::centerPoint}));
}

TEST_F(DeviceReading, AStartingApplicationIsReadAgainAfterAPause) {
  script->document = {{"elements", json::array({element("Add", 10, 10, 20, 20)})}};
  script->starting = 1;
  auto started = std::chrono::steady_clock::now();
  // The centre of the frame: 10 + 20 / 2 = 20 on both axes. The first read fails and the second
  // finds the button.
  EXPECT_EQ(device->tap("Add"), (Point{20, 20}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // Comparing the whole text also shows that just one retry was logged.
  EXPECT_EQ(logged(), "plaxon-sim: retrying a read while the app starts: " +
                          AXBridgeError::applicationUnavailable(std::nullopt).description() + "\n");

  script->document = {{"elements", json::array({element("Other", 10, 10, 20, 20)})}};
  try {
    device->tap("Add");
    ADD_FAILURE() << "nothing is labelled Add";
  } catch (const std::exception& error) {
    // The cast to a reference throws std::bad_cast for another exception type, so a wrong type
    // fails the test too.
    EXPECT_EQ(dynamic_cast<const QZControlCore::ControlCoreError&>(error).description(),
              "no element on screen has a label containing \"Add\"");
  }
}

TEST_F(DeviceReading, TapByLabelInATurnedInterfaceTapsThePanelPointUnderIt) {
  // A landscape window wider than the panel: the interface turns with the device.
  script->document = {{"elements", json::array({element("Window", 0, 0, 852, 393)})}};
  device->rotate(std::nullopt, SimulatorDeviceOrientation::landscapeRight);
  ASSERT_EQ(device->turn(), Turn(Turn::clockwise));
  script->document["elements"][0]["children"] = json::array({element("Add", 700, 100, 40, 40)});
  // The result is in the turned interface's coordinates, 700 + 40 / 2 and 100 + 40 / 2, not the
  // panel's.
  EXPECT_EQ(device->tap("Add"), (Point{720, 120}));

  auto path = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/hid.jsonl";
  std::vector<json> lines;  // the digitizer's, after the rotation's own
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       lines.size() < 2 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    // Each pass reads the file from its start, so lines of the previous pass must go or they would
    // count twice.
    lines.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      if (parsed["kind"] == "digitizer") lines.push_back(parsed);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event_type"], "start");
  // The panel is 393 x 852 points upright. Interface y becomes panel x, 120, and panel y is 852 -
  // 720 = 132; times 3 that gives 360 and 396.
  EXPECT_EQ(lines[0]["pixel"], json::parse("[360.0,396.0]")) << "(720, 120) turned back onto the panel, at scale 3";
}

}  // namespace
}  // namespace PlaxonSim

// Bridge tree reads end to end: a booted simulated device runs the stand-in
// guest, which answers with the fixture tree; the shared persistent guest
// serves the frontmost read, and a stopped guest runs into the query's
// time limit.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FixtureTree.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/stall/AXHostSampler.hpp"
#include "QZSimulatorAX/translation/AXRawTranslationReader.hpp"
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"
#include "QZSimulatorControl/GuestWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "platform/DeviceSpawn.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using QZControlCore::errorOf;
using QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod;

const auto* world = ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::GuestWorld("fake-venmoor"));

class GuestRead : public ::testing::Test {
 protected:
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{
      QZSimulatorControl::SimulatorControlConfiguration(std::nullopt, logger)};
  std::shared_ptr<QZSimulatorControl::Simulator> simulator;
  // The guest a test has stopped, set only once the signal was sent, so that TearDown() knows
  // whether there is one to wake.
  std::optional<int> stopped;

  void SetUp() override {
    simulator =
        bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
    simulator->lifecycleCommands()->boot(QZSimulatorControl::SimulatorBootConfiguration::defaultConfiguration());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any read can start.
    std::ofstream(*simulator->dataDirectory() + "/fake-venmoor-tree.json")
        << QZSimulatorBridgeProtocol::toJSONText(fixture::response());
  }
  void TearDown() override {
    // A stopped process cannot react to a request to end until it is continued, so it is woken
    // before the device shuts down.
    if (stopped) ::kill(*stopped, SIGCONT);
    simulator->powerCommands()->shutdown();
  }

  // Reads the guest's log, which holds one JSON object per start, and keeps the starts whose first
  // argument is "serve". A guest that has since ended is still listed, so the size counts starts
  // and not running processes. Without a log the list is empty.
  std::vector<int> servePids() const {
    std::vector<int> out;
    std::ifstream in(*simulator->dataDirectory() + "/fake-venmoor.log");
    for (std::string line; std::getline(in, line);) {
      auto start = nlohmann::json::parse(line);
      if (start["args"][0] == "serve") out.push_back(start["pid"].get<int>());
    }
    return out;
  }
};

TEST_F(GuestRead, AFrontmostReadOverThePersistentGuestReturnsTheAppsTree) {
  auto automation =
      AXBridgeUIAutomation::make(simulator, AXBridgePersistence::shared, BridgeAXFrontmostMethod::centerPoint,
                                 std::nullopt, QZControlCore::DisplaySelection::active());
  AccessibilityRequestOptions options;
  options.format = AccessibilityOutputFormat::complete;
  options.keys = {AXKeys::label, AXKeys::type};
  auto document = nlohmann::json::parse(
      automation->describe(AccessibilityElementQuery::frontmost(), options).formattedOutputJSON(options.format));
  const auto& root = document["elements"][0];
  EXPECT_EQ(root["label"], "Demo");
  EXPECT_EQ(root["type"], "Application");
  EXPECT_EQ(root["children"].size(), 4u);
  // The group is the second child of the root, and the title is the first child of the group.
  EXPECT_EQ(root["children"][1]["children"][0]["label"], "Book title");
  EXPECT_EQ(document["backend"], "axbridge-persistent");
  // All nodes of the fixture tree: the root, its four children and the two inside the group, 1 + 4
  // + 2 = 7.
  EXPECT_EQ(document["narrowing"]["walked"], 7);

  // The next read, a tap target by label, reuses the same guest.
  EXPECT_EQ(automation->frame(AccessibilityElementQuery::marker("OK", AXSearchableKey::label)),
            (AXRect{20, 100, 80, 44}));
  // Two reads but one start in the log, which proves that the second read did not launch a guest
  // of its own.
  EXPECT_EQ(servePids().size(), 1u);
}

// A stopped shared guest would be passed over for a private one; the
// exclusive guest's connection is held, so its reads wait on it.
TEST_F(GuestRead, AStoppedGuestRunsIntoTheQueryTimeLimit) {
  auto automation =
      AXBridgeUIAutomation::make(simulator, AXBridgePersistence::exclusive, BridgeAXFrontmostMethod::centerPoint,
                                 std::nullopt, QZControlCore::DisplaySelection::active());
  // This read starts the guest, so there is a pid to stop and a connection already held when the
  // timed read begins.
  automation->describe(AccessibilityElementQuery::frontmost(), {});
  auto pids = servePids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
  stopped = pids[0];
  AccessibilityRequestOptions quick;
  // The second number is the limit of the query, the 0.5s named in the message.
  quick.timing = QZSimulatorControl::SimulatorAccessibilityTiming{5, 0.5};
  auto message = errorOf([&] { automation->describe(AccessibilityElementQuery::frontmost(), quick); });
  // The time spent varies between runs, so only the text before and after it is compared.
  EXPECT_TRUE(
      message.starts_with("The simulator's accessibility service did not answer within the query's 0.5s timeout, "))
      << message;
  EXPECT_TRUE(message.ends_with("s into the read; retry the read.")) << message;
}

// Expects elements whose label was requested. A label without a value is skipped, just as the
// bridge side of the comparison skips labels that are not strings, and the order is kept.
std::vector<std::string> labels(const std::vector<AccessibilityDocumentElement>& elements) {
  std::vector<std::string> out;
  for (const auto& element : elements)
    if (element.label.value()) out.push_back(*element.label.value());
  return out;
}

TEST_F(GuestRead, AFrontmostTranslationReadGivesTheLabelsOfTheBridgeRead) {
  auto automation =
      AXBridgeUIAutomation::make(simulator, AXBridgePersistence::exclusive, BridgeAXFrontmostMethod::centerPoint,
                                 std::nullopt, QZControlCore::DisplaySelection::active());
  AccessibilityRequestOptions options;
  options.keys = {AXKeys::label};
  auto bridge = automation->describe(AccessibilityElementQuery::frontmost(), options);
  // The default format lists the elements flat under legacy key names, so one loop without
  // recursion collects the labels, in step with the flat description used for the translated side.
  auto bridged = nlohmann::json::parse(bridge.formattedOutputJSON(AccessibilityOutputFormat::defaultFormat));
  std::vector<std::string> bridgeLabels;
  for (const auto& element : bridged["elements"])
    if (element.contains("AXLabel") && element["AXLabel"].is_string()) bridgeLabels.push_back(element["AXLabel"]);

  AXRawTranslationReader reader;
  reader.transport = std::make_shared<AXSceneTranslationTransport>(*simulator->dataDirectory(),
                                                                   AXTranslationTransportKind::coreSimulator);
  reader.collector = std::make_shared<AccessibilityProfilingCollector>();
  auto root = reader.resolve({AXTranslationRoot::Frontmost{0}});
  ASSERT_TRUE(root);
  auto snapshot = reader.read(root, AXReadPlan::forKeys({AXKeys::label}, std::nullopt), {});
  auto translated = labels(AXNodeSerializer::flatRecursiveDescription(*snapshot, {AXKeys::label}));
  // Two empty lists would be equal, so this keeps the comparison below from passing when nothing
  // was read.
  EXPECT_FALSE(translated.empty());
  EXPECT_EQ(translated, bridgeLabels);
}

TEST_F(GuestRead, HostSamplesPutABusyChildOfTheDeviceUnderItsGroup) {
  // The loop never ends by itself and keeps a processor busy until the child is killed below.
  simplat::SpawnRequest burn{"/bin/sh", {"sh", "-c", "while :; do :; done"}, {}, {}, std::nullopt, false, std::nullopt};
  auto child = simplat::spawnInDevice(*simulator->dataDirectory(), burn);
  auto first = AXHostSnapshot::read();
  ASSERT_TRUE(first);
  std::optional<AXHostActivity> activity;
  const AXHostActivity::Group* group = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto last = AXHostSnapshot::read();
    ASSERT_TRUE(last);
    // Each round compares with the same first snapshot, so the child's processor time adds up over
    // the rounds, and the 100 ms are reached even when the host is loaded.
    activity = AXHostActivities::between(*first, *last, first->uptimeNanoseconds, simulator->udid(), 0, 1,
                                         AXHostActivities::knownUDID);
    // The activity has just been replaced, so a pointer into the previous one is no longer valid
    // and the search starts again from null.
    group = nullptr;
    for (const auto& g : activity->simulators)
      if (g.udid == simulator->udid()) group = &g;
    // Being listed is not enough: the child must also be the busiest process of the group. The
    // checks for null and empty have to come before the first entry is read.
    if (group && !group->busiest.empty() && group->busiest[0].pid == child->pid() &&
        group->busiest[0].cpuMilliseconds >= 100)
      break;
  }
  ::kill(child->pid(), SIGKILL);
  // The child is killed before these checks, because a failing ASSERT returns at once and would
  // leave the loop running.
  ASSERT_TRUE(group) << "no group of the device among " << activity->simulators.size();
  EXPECT_TRUE(group->isOwn);
  ASSERT_FALSE(group->busiest.empty());
  EXPECT_EQ(group->busiest[0].pid, child->pid());
  EXPECT_GE(group->busiest[0].cpuMilliseconds, 100);
  auto fields = AXHostActivities::logFields(*activity);
  // The measured number differs from run to run, so the field is found by its prefix.
  auto own = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.starts_with("own_sim_cpu_ms="); });
  EXPECT_NE(own, fields.end());
}

}  // namespace
}  // namespace QZSimulatorAX

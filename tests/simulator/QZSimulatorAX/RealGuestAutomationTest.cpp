// Automation end to end against the real guest: a booted simulated device
// runs Venmoor beside the Counter fixture app, and the host drives the app
// through the guest's accessibility alone.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/io/DataConsumer.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorAX/translation/AccessibilityElement.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "SceneTranslator.hpp"
#include "CounterReading.hpp"
#include "QZSimulatorControl/GuestWorld.hpp"
#include "applications/BootedSimulator.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod;

const auto* world = ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::GuestWorld("Venmoor"));

using testing::labels;

class RealGuestAutomation : public ::testing::Test {
 protected:
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{
      QZSimulatorControl::SimulatorControlConfiguration(std::nullopt, logger)};
  std::shared_ptr<QZSimulatorControl::Simulator> simulator;
  std::shared_ptr<QZControlCore::LaunchedApplication> counter;
  std::shared_ptr<AXBridgeUIAutomation> automation;

  void SetUp() override {
    simulator =
        bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
    counter = QZSimulatorControl::testing::bootWithCounter(simulator);
    automation =
        AXBridgeUIAutomation::make(simulator, AXBridgePersistence::exclusive, BridgeAXFrontmostMethod::centerPoint,
                                   std::nullopt, QZControlCore::DisplaySelection::active());
    // The app publishes its scene a moment after it starts.
    ASSERT_TRUE(QZControlCore::eventually([&] { return frontmostLabels().size() == 3; }));
  }
  void TearDown() override {
    automation.reset();
    if (counter) counter->terminate();
    simulator->powerCommands()->shutdown();
  }

  std::vector<std::string> frontmostLabels() { return testing::frontmostLabels(*automation); }
  std::size_t hidLines() const { return testing::hidLines(*simulator); }
};

TEST_F(RealGuestAutomation, ATapByLabelCountsUpThroughAccessibilityWithoutHIDInput) {
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 0"}));
  auto before = hidLines();
  automation->tap(AccessibilityElementQuery::marker("Increment", AXSearchableKey::label));
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
  EXPECT_EQ(hidLines(), before) << "the press went through accessibility, not the HID path";

  // A label nobody has writes nothing.
  auto message = QZControlCore::errorOf(
      [&] { automation->tap(AccessibilityElementQuery::marker("Decrement", AXSearchableKey::label)); });
  EXPECT_EQ(message, "The axbridge backend found no element whose AXLabel contains \"Decrement\"");
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
}

TEST_F(RealGuestAutomation, TheAppGoesQuietAndItsWatchEndsSoonAfterItIsKilled) {
  auto pid = counter->processIdentifier();
  auto target = AccessibilityElementQuery::application(pid);
  EXPECT_EQ(automation->waitForQuiet(target, 30, {}), pid);

  std::promise<void> quiet;
  bool seenQuiet = false;
  auto watch = std::async(std::launch::async, [&]() -> std::optional<QuiescenceError> {
    try {
      automation->watchQuiescence(target, std::nullopt, {}, [&](const QuiescenceEvent& event) {
        auto state = std::get_if<QuiescenceEvent::State>(&event.value);
        if (!seenQuiet && state && state->state == QuiescenceState::quiet()) {
          seenQuiet = true;
          quiet.set_value();
        }
      });
    } catch (const QuiescenceError& error) {
      return error;
    }
    return std::nullopt;
  });
  ASSERT_EQ(quiet.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::kill(pid, SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  auto ended = watch.get();
  ASSERT_TRUE(ended) << "the watch ended without the target's exit";
  EXPECT_EQ(ended->kind(), QuiescenceError::Kind::targetExited);
  EXPECT_EQ(std::string(ended->what()),
            "the application with pid " + std::to_string(pid) + " exited after it went quiet");
}

TEST_F(RealGuestAutomation, AnElementFoundThroughTheTranslatorPressesTheButton) {
  auto transport = std::make_shared<AXSceneTranslationTransport>(*simulator->dataDirectory(),
                                                                 AXTranslationTransportKind::coreSimulator);
  auto translator = std::make_shared<testing::SceneTranslator>(transport);
  auto dispatcher = std::make_shared<AXTranslationDispatcher>(translator);
  auto request = std::make_shared<AXTranslationRequest>();
  request->kind = AXTranslationRequest::FrontmostApplication{};
  request->token = "element-test";
  request->transport = transport;
  auto root = std::make_unique<AccessibilityElement>(dispatcher->rootHandle(request), request, dispatcher, simulator);

  // The translator reads the same app the guest does.
  AccessibilityRequestOptions options;
  options.format = AccessibilityOutputFormat::complete;
  options.keys = {AXKeys::label};
  std::vector<std::string> translated;
  auto document = json::parse(root->serialize(options).formattedOutputJSON(options.format));
  for (const auto& element : document["elements"]) labels(element, translated);
  EXPECT_EQ(translated, frontmostLabels());

  auto rootFrame = root->frame();
  auto button = root->findElement("Increment", AXSearchableKey::label, 5, false, true);
  EXPECT_TRUE(root->isClosed());
  EXPECT_EQ(button->rootBounds(), rootFrame);
  EXPECT_EQ(button->stringValue(AXSearchableKey::uniqueID), "increment");
  options.format = AccessibilityOutputFormat::defaultFormat;
  auto single = button->serialize(options).elements;
  ASSERT_TRUE(std::holds_alternative<AccessibilityElementPayload::Single>(single.value)) << "a marker match";

  auto before = hidLines();
  button->tap();
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
  EXPECT_EQ(hidLines(), before) << "the press went through the platform element, not the HID path";

  EXPECT_TRUE(dispatcher->request("element-test"));
  button->close();
  EXPECT_FALSE(dispatcher->request("element-test"));
  EXPECT_EQ(QZControlCore::errorOf([&] { button->tap(); }), "Cannot tap a closed element");
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
}

}  // namespace
}  // namespace QZSimulatorAX

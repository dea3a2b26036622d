// Automation end to end against the real guest: a booted simulated device
// runs Venmoor beside the Counter fixture app, and the host drives the app
// through the guest's accessibility alone. On a two-display device the
// frontmost quiescence stream follows the active display from app to app.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CounterReading.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/io/DataConsumer.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorAX/translation/AccessibilityElement.hpp"
#include "QZSimulatorControl/GuestWorld.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "SceneTranslator.hpp"
#include "applications/BootedSimulator.hpp"
#include "platform/Files.hpp"
#include "platform/World.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod;

// These tests drive a booted simulated device through its accessibility service and check the
// effect in the app's labels. The first fixture boots one app and covers a tap, a watch that ends
// with the app, and an element found through the translator. The second puts one app on each of
// two displays and follows a quiescence stream while the active display changes. Blocking reads
// run on a second thread with a time limit. The guest world is registered here during static
// initialisation, so it is set up before the first test; GoogleTest takes ownership and deletes
// it.
const auto* world = ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::GuestWorld("Venmoor"));

using testing::labels;

// Each test gets a freshly created and booted device, so the counter starts at 0 and no press
// carries over from one test to the next.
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
    // Made only after the app is running. It asks for the frontmost app by the centre of the
    // screen and follows whichever display is active.
    automation =
        AXBridgeUIAutomation::make(simulator, AXBridgePersistence::exclusive, BridgeAXFrontmostMethod::centerPoint,
                                   std::nullopt, QZControlCore::DisplaySelection::active());
    // The app publishes its scene a moment after it starts.
    ASSERT_TRUE(QZControlCore::eventually([&] { return frontmostLabels().size() == 3; }));
  }
  void TearDown() override {
    // The bridge is released first, then the app is ended and the device shut down, so each part
    // goes while the one it depends on is still there. The app may be null, because TearDown also
    // runs after a failure in SetUp.
    automation.reset();
    if (counter) counter->terminate();
    simulator->powerCommands()->shutdown();
  }

  std::vector<std::string> frontmostLabels() { return testing::frontmostLabels(*automation); }
  std::size_t hidLines() const { return testing::hidLines(*simulator); }
};

TEST_F(RealGuestAutomation, ATapByLabelCountsUpThroughAccessibilityWithoutHIDInput) {
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 0"}));
  // Counted after the first read and right before the tap, so any growth would have to come from
  // the tap.
  auto before = hidLines();
  automation->tap(AccessibilityElementQuery::marker("Increment", AXSearchableKey::label));
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
  EXPECT_EQ(hidLines(), before) << "the press went through accessibility, not the HID path";

  // A label nobody has writes nothing.
  auto message = QZControlCore::errorOf(
      [&] { automation->tap(AccessibilityElementQuery::marker("Decrement", AXSearchableKey::label)); });
  EXPECT_EQ(message, "The axbridge backend found no element whose AXLabel contains \"Decrement\"");
  // Read again after the failed tap: the error text alone would not show that the count was left
  // untouched.
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
}

TEST_F(RealGuestAutomation, TheAppGoesQuietAndItsWatchEndsSoonAfterItIsKilled) {
  auto pid = counter->processIdentifier();
  auto target = AccessibilityElementQuery::application(pid);
  // The wait returns the pid it settled on, which must be the one it was asked for.
  EXPECT_EQ(automation->waitForQuiet(target, 30, {}), pid);

  // Carries the first quiet state from the watching thread to the test. The app must not be killed
  // earlier, since the expected error says that it exited after it went quiet.
  std::promise<void> quiet;
  // A promise can be set only once and a second set_value throws. Later quiet events must
  // therefore be ignored.
  bool seenQuiet = false;
  // The watch blocks until its target is gone, so it needs a thread of its own. A QuiescenceError
  // is the expected end and is returned as a value. Any other exception passes through the future
  // and is rethrown by get.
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
  // Taken once the signal has been sent. The 30 s wait below only keeps the test from hanging,
  // while the 10 s check is the actual demand on how soon the watch ends.
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  auto ended = watch.get();
  // Stops the test here if no error came, because the next lines dereference it.
  ASSERT_TRUE(ended) << "the watch ended without the target's exit";
  EXPECT_EQ(ended->kind(), QuiescenceError::Kind::targetExited);
  EXPECT_EQ(std::string(ended->what()),
            "the application with pid " + std::to_string(pid) + " exited after it went quiet");
}

TEST_F(RealGuestAutomation, AnElementFoundThroughTheTranslatorPressesTheButton) {
  // Takes its scenes from the device's data directory, a second way to the same app beside the
  // bridge used by the other tests.
  auto transport = std::make_shared<AXSceneTranslationTransport>(*simulator->dataDirectory(),
                                                                 AXTranslationTransportKind::coreSimulator);
  auto translator = std::make_shared<testing::SceneTranslator>(transport);
  auto dispatcher = std::make_shared<AXTranslationDispatcher>(translator);
  auto request = std::make_shared<AXTranslationRequest>();
  request->kind = AXTranslationRequest::FrontmostApplication{};
  // The dispatcher finds the request by this token. The checks at the end use it to see when the
  // request is given up.
  request->token = "element-test";
  request->transport = transport;
  auto root = std::make_unique<AccessibilityElement>(dispatcher->rootHandle(request), request, dispatcher, simulator);

  // The translator reads the same app the guest does.
  AccessibilityRequestOptions options;
  // The complete format writes the elements as an array, even for a single root, so the loop below
  // can walk them.
  options.format = AccessibilityOutputFormat::complete;
  options.keys = {AXKeys::label};
  std::vector<std::string> translated;
  auto document = json::parse(root->serialize(options).formattedOutputJSON(options.format));
  for (const auto& element : document["elements"]) labels(element, translated);
  EXPECT_EQ(translated, frontmostLabels());

  // Read before the search, because the search closes the root element.
  auto rootFrame = root->frame();
  // The search hands the request over to the element it finds. The root is closed afterwards, but
  // the token stays registered until the button is closed, and the button keeps the root's frame
  // as its bounds.
  auto button = root->findElement("Increment", AXSearchableKey::label, 5, false, true);
  EXPECT_TRUE(root->isClosed());
  EXPECT_EQ(button->rootBounds(), rootFrame);
  EXPECT_EQ(button->stringValue(AXSearchableKey::uniqueID), "increment");
  // The default format keeps a single element apart from a list, which the complete format would
  // hide.
  options.format = AccessibilityOutputFormat::defaultFormat;
  auto single = button->serialize(options).elements;
  ASSERT_TRUE(std::holds_alternative<AccessibilityElementPayload::Single>(single.value)) << "a marker match";

  auto before = hidLines();
  button->tap();
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
  EXPECT_EQ(hidLines(), before) << "the press went through the platform element, not the HID path";

  EXPECT_TRUE(dispatcher->request("element-test"));
  // Closing the button ends the request, so its token is no longer found. A later tap fails with
  // an error before it reaches the app, and the count stays at 1.
  button->close();
  EXPECT_FALSE(dispatcher->request("element-test"));
  EXPECT_EQ(QZControlCore::errorOf([&] { button->tap(); }), "Cannot tap a closed element");
  EXPECT_EQ(frontmostLabels(), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
}

/// A two-display device with an app on each display: Counter on the first,
/// a second app on the second.
class FollowingTheActiveDisplay : public ::testing::Test {
 protected:
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{
      QZSimulatorControl::SimulatorControlConfiguration(std::nullopt, logger)};
  std::shared_ptr<QZSimulatorControl::Simulator> simulator;
  std::vector<std::shared_ptr<QZControlCore::LaunchedApplication>> apps;

  void SetUp() override {
    // The two-display device type is added to the simulated platform only if it is missing, so a
    // repeated setup does not add it twice.
    simplat::World world(QZSimulatorControl::SimulatedWorld::root());
    auto platform = world.platform();
    if (std::none_of(platform.deviceTypes.begin(), platform.deviceTypes.end(),
                     [](const auto& t) { return t.name == "iPhone 15 dual"; })) {
      // Starts as a copy of the ordinary type and changes only its identifier, name and display
      // profile.
      auto dual = *std::find_if(platform.deviceTypes.begin(), platform.deviceTypes.end(),
                                [](const auto& t) { return t.name == "iPhone 15"; });
      dual.identifier += "-dual";
      dual.name = "iPhone 15 dual";
      dual.displayProfile = "dual";
      platform.deviceTypes.push_back(dual);
      // A device type also has to be listed by the runtimes that support it. Both changes are
      // written back before the device is created, since creation looks the type up by its name.
      for (auto& runtime : platform.runtimes) runtime.supportedDeviceTypes.push_back(dual.identifier);
      world.writePlatform(platform);
    }
    simulator =
        bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15 dual"), std::nullopt});
    apps.push_back(QZSimulatorControl::testing::bootWithCounter(simulator));
    auto commands = simulator->application();
    // The second app has its own folder and bundle identifier, so it is installed beside the first
    // one instead of replacing it.
    commands->install(QZSimulatorControl::testing::makeCounterApp(
        QZSimulatorControl::SimulatedWorld::root() + "/" + simulator->udid() + "/second", "com.zembra.Second"));
    apps.push_back(commands->launch({"com.zembra.Second",
                                     "Counter",
                                     {},
                                     {},
                                     false,
                                     QZControlCore::ApplicationOutput::nullDevice(),
                                     QZControlCore::ApplicationOutput::nullDevice(),
                                     QZControlCore::ApplicationLaunchMode::failIfRunning}));
    // Each app's scene moves to its own display: accessibility id i + 1.
    simplat::ax::SceneDirectory scenes(*simulator->dataDirectory());
    for (std::uint32_t i = 0; i < apps.size(); ++i) {
      auto pid = apps[i]->processIdentifier();
      // An app publishes its scene only some time after launch, and there has to be a scene before
      // it can be changed.
      ASSERT_TRUE(QZControlCore::eventually([&] { return scenes.read(pid).has_value(); }));
      ASSERT_TRUE(scenes.update(pid, [&](simplat::ax::Scene& scene) {
        // The list of displays and the root's own display must name the same id. For the second
        // app i is 1, so its scene gets id 2 and the unique id ending in "-display-1".
        scene.displays = {{i + 1, uniqueID(i)}};
        scene.root.display = i + 1;
        return true;
      }));
    }
  }
  void TearDown() override {
    for (auto& app : apps) app->terminate();
    simulator->powerCommands()->shutdown();
  }

  std::string uniqueID(std::size_t display) const { return simulator->udid() + "-display-" + std::to_string(display); }
  // Relies on the order of launch: the app at an index is the one whose scene was moved to the
  // display with that index.
  std::int32_t pid(std::size_t display) const { return apps[display]->processIdentifier(); }

  /// Makes the display active and waits until the host resolves to it.
  void activate(std::size_t display, bool wait = true) {
    auto file = *simulator->dataDirectory() + "/simplat/displays.json";
    simplat::writeAtomically(file, R"({"active":)" + std::to_string(display) + "}\n");
    // A caller that wants to see the change arrive in a running stream skips the wait.
    if (!wait) return;
    ASSERT_TRUE(QZControlCore::eventually([&] {
      // Kept in a local variable because the pointers below lead into it.
      auto resolution = simulator->displays()->resolveDisplay();
      auto* target = resolution.target();
      auto* selected =
          target ? std::get_if<QZSimulatorControl::SimulatorDisplayTarget::Selected>(&target->value) : nullptr;
      return selected && selected->display.uniqueID == uniqueID(display);
    }));
  }
};

/// The events up to and including the first that `done` accepts; the
/// stream is cancelled (and the test fails) when none comes in time.
std::vector<QuiescenceEvent> readUntil(QuiescenceStream& stream,
                                       const std::function<bool(const QuiescenceEvent&)>& done) {
  // next blocks until an event arrives, so reading runs on another thread where it can be timed.
  // An exception from the stream is kept in the future and rethrown by get, which is how a caller
  // sees the stream's error.
  auto reading = std::async(std::launch::async, [&] {
    std::vector<QuiescenceEvent> events;
    while (auto event = stream.next()) {
      events.push_back(*event);
      if (done(*event)) return events;
    }
    ADD_FAILURE() << "the stream ended";
    return events;
  });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Cancelling releases the blocked next, so the get below returns instead of waiting for ever.
    // The loop then ends without an accepted event and adds its own failure.
    stream.cancel();
    ADD_FAILURE() << "no such event in time";
  }
  return reading.get();
}

bool isState(const QuiescenceEvent& event) { return std::holds_alternative<QuiescenceEvent::State>(event.value); }

TEST_F(FollowingTheActiveDisplay, TheFrontmostStreamFollowsAMoveOnlyWhenTheSelectionIsTheActiveDisplay) {
  struct Case {
    std::string name;
    std::size_t from, to;
    bool selectActive;  ///< else the starting display by its unique id
  };
  // The same kind of move is made in both directions. When the selection is the active display the
  // stream has to follow, and when it is one fixed display the move has to end it.
  for (const auto& c : std::vector<Case>{{"active", 0, 1, true}, {"one display", 1, 0, false}}) {
    SCOPED_TRACE(c.name);
    activate(c.from);
    auto selection = c.selectActive ? QZControlCore::DisplaySelection::active()
                                    : QZControlCore::DisplaySelection::display(uniqueID(c.from));
    auto automation = AXBridgeUIAutomation::make(simulator, AXBridgePersistence::exclusive,
                                                 BridgeAXFrontmostMethod::centerPoint, std::nullopt, selection);
    auto stream = automation->quiescence(AccessibilityElementQuery::frontmost(), {std::nullopt, 0.2});
    // Other events may come before the first state. The accepted event is the last one in the
    // list, which is why back is checked.
    auto first = readUntil(*stream, isState);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::get<QuiescenceEvent::State>(first.back().value).pid, pid(c.from)) << "the starting display's app";

    // Does not wait for the host, so the stream meets the change while it is running.
    activate(c.to, false);
    if (!c.selectActive) {
      // The predicate accepts nothing, so reading goes on until the stream throws. The error text
      // shows that the move ended it, not a timeout.
      EXPECT_EQ(QZControlCore::errorOf([&] { readUntil(*stream, [](const auto&) { return false; }); }),
                "Simulator display changed during the operation");
      continue;
    }
    // The stream goes on over the new display's app, announced once, right
    // before its first state.
    auto moved = readUntil(*stream, [&](const QuiescenceEvent& event) {
      // Reading goes on to the new app's quiet state, so the list covers the end of the old app,
      // the announcement and what follows.
      auto state = std::get_if<QuiescenceEvent::State>(&event.value);
      return state && state->pid == pid(c.to) && state->state == QuiescenceState::quiet();
    });
    auto announced = std::find(moved.begin(), moved.end(), QuiescenceEvent{QuiescenceEvent::TargetChanged{pid(c.to)}});
    ASSERT_NE(announced, moved.end()) << "the new app is announced";
    // Events of the old app may still arrive after the switch, but none of the new app may come
    // before its announcement.
    for (auto e = moved.begin(); e != announced; ++e)
      EXPECT_EQ(std::visit([](const auto& v) { return v.pid; }, e->value), pid(c.from));
    // Makes sure there is an event after the announcement before it is dereferenced.
    ASSERT_NE(announced + 1, moved.end());
    EXPECT_TRUE(isState(*(announced + 1))) << "the announcement comes right before the app's first state";
    EXPECT_EQ(
        std::count_if(moved.begin(), moved.end(),
                      [](const auto& e) { return std::holds_alternative<QuiescenceEvent::TargetChanged>(e.value); }),
        1);
    // Once the new app is announced, no late event of the old one may appear.
    for (auto e = announced + 1; e != moved.end(); ++e)
      EXPECT_EQ(std::visit([](const auto& v) { return v.pid; }, e->value), pid(c.to));
    stream->cancel();
  }
}

}  // namespace
}  // namespace QZSimulatorAX

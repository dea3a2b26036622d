// The translator path end to end on a booted simulated device running the
// Counter fixture app: the simulator's accessibility commands (the command
// objects per transport kind, the transport over the device's accessibility
// service and its fallback to CoreSimulator's client, the SpringBoard
// checks) and the translator-backed automation built by the factory.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CounterReading.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorAX/automation/UIAutomationFactory.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/translation/SimulatorAccessibilityCommands.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "applications/BootedSimulator.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using QZControlCore::errorOf;

// Test environment shared by the whole binary. It adds a run directory to the simulated world and
// points XDG_RUNTIME_DIR at it, so code that looks up the runtime directory lands inside the world
// and not in the user's session.
class CommandsWorld : public QZSimulatorControl::SimulatedWorld {
 public:
  void SetUp() override {
    // The base set-up has to come first: create_directory makes one path level and throws when the
    // parent is missing, so root() must exist by the time "/run" is added. The closing 1 of setenv
    // replaces a value inherited from the shell.
    SimulatedWorld::SetUp();
    auto run = root() + "/run";
    fs::create_directory(run);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
};
// Registration happens during static initialisation, through this variable's initialiser, so it is
// in place before the tests start. SetUp itself runs later, once, ahead of the first test.
// GoogleTest owns the object and deletes it.
const auto* world = ::testing::AddGlobalTestEnvironment(new CommandsWorld);

using testing::labelOptions;

// Each test gets a new fixture object, and with it its own simulator and logger. The simulator
// starts shut down; a test that needs it running calls boot() first.
class AccessibilityCommands : public ::testing::Test {
 protected:
  // Declaration order matters here: members are initialised from top to bottom, the bootstrap
  // takes the logger, and the simulator is created from the bootstrap's set. Moving one of them up
  // would read a member that is not constructed yet.
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{
      QZSimulatorControl::SimulatorControlConfiguration(std::nullopt, logger)};
  std::shared_ptr<QZSimulatorControl::Simulator> simulator =
      bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
  // Null until boot() has run. TearDown uses that to tell whether there is an app to terminate, so
  // a test that terminates the app itself also resets this pointer.
  std::shared_ptr<QZControlCore::LaunchedApplication> counter;

  // Boots the device and waits until the frontmost read yields three labels: the title, the button
  // and the count. A failed ASSERT leaves this helper only, not the calling test, so the test body
  // would still go on after a boot that timed out.
  void boot() {
    counter = QZSimulatorControl::testing::bootWithCounter(simulator);
    // The app publishes its scene a moment after it starts. (Read through
    // CoreSimulator's client: the service's connection is left to the tests.)
    ASSERT_TRUE(QZControlCore::eventually([&] { return frontmostLabels(backend("ax-coresimulator")).size() == 3; }));
  }
  // Ends the app before the device it runs on. Both steps are conditional, since one test never
  // boots and others have already terminated the app themselves.
  void TearDown() override {
    if (counter) counter->terminate();
    if (simulator->state() == QZControlCore::TargetState::booted) simulator->powerCommands()->shutdown();
  }

  // Maps "ax" to the ax backend and every other string to the CoreSimulator one. The tests pass
  // the same strings that the backend field of the output is compared with.
  static UIAutomationBackend backend(const std::string& name) {
    auto parsed = name == "ax" ? UIAutomationBackendName::ax : UIAutomationBackendName::axCoreSimulator;
    return UIAutomationBackend::resolved(parsed, QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod::centerPoint,
                                         std::nullopt);
  }
  // Builds a new automation per call, so nothing a test sees across two calls is kept in the
  // automation object itself; what persists sits with the simulator.
  std::shared_ptr<UIAutomation> automation(const std::string& name) {
    return uiAutomation(simulator, backend(name), QZControlCore::DisplaySelection::active());
  }
  // The same options drive the read and the formatting, so the format the response was made for is
  // the one it is printed in. Parsing the text back checks that the output is valid JSON, as
  // json::parse throws otherwise.
  json describe(const std::string& name, const AccessibilityElementQuery& query) {
    auto options = labelOptions();
    return json::parse(automation(name)->describe(query, options).formattedOutputJSON(options.format));
  }
  // The parameter hides the method of the same name, so inside this body "backend" is the value
  // passed in; callers write backend("ax") to make one.
  std::vector<std::string> frontmostLabels(const UIAutomationBackend& backend) {
    auto made = uiAutomation(simulator, backend, QZControlCore::DisplaySelection::active());
    return testing::frontmostLabels(*made);
  }
  std::size_t hidLines() const { return testing::hidLines(*simulator); }
  // The device's fault file belongs to the directory above its data directory, hence parent_path.
  // The optional is dereferenced unchecked, so the simulator must have a data directory.
  simplat::DeviceDirectory device() const {
    return simplat::DeviceDirectory(fs::path(*simulator->dataDirectory()).parent_path().string());
  }
  /// The transport the last describe of the backend read through.
  std::string transportOf(const std::string& name) {
    // Asks for the label key alone, as the metrics matter here and not the content. The method
    // does a read of its own; a response without metrics gives an empty string, which equals
    // neither "bridge" nor "coresimulator", so the comparison in the test fails.
    AccessibilityRequestOptions options;
    options.keys = {AXKeys::label};
    auto response = automation(name)->describe(AccessibilityElementQuery::frontmost(), options);
    return response.translatorMetrics ? std::string(rawValue(response.translatorMetrics->transport)) : "";
  }
};

TEST_F(AccessibilityCommands, EachTransportKindHasItsOwnObjectInTheCommandCache) {
  // The comparisons are between pointers: equal means the same cached object, not an equivalent
  // one. Asking without a kind must therefore share the entry of the bridge kind, while the
  // CoreSimulator kind has a separate one.
  auto byDefault = accessibility(simulator);
  EXPECT_EQ(byDefault, accessibility(simulator, AXTranslationTransportKind::bridge));
  EXPECT_EQ(byDefault, accessibility(simulator, AXTranslationTransportKind::bridge));
  auto client = accessibility(simulator, AXTranslationTransportKind::coreSimulator);
  EXPECT_NE(client, byDefault);
  EXPECT_EQ(client, accessibility(simulator, AXTranslationTransportKind::coreSimulator));
}

TEST_F(AccessibilityCommands, AShutDownSimulatorIsRefusedBeforeAnythingIsContacted) {
  // There is no boot() in this test, so the simulator is still shut down. Both kinds must give the
  // same text, which shows that the refusal does not depend on the transport.
  for (auto kind : {AXTranslationTransportKind::bridge, AXTranslationTransportKind::coreSimulator})
    EXPECT_EQ(errorOf([&] {
                accessibility(simulator, kind)
                    ->resolveElement(AccessibilityElementQuery::frontmost(),
                                     QZSimulatorBridgeProtocol::BridgeAXClientType::noClient, std::nullopt, nullptr);
              }),
              "Cannot run accessibility commands against " + simulator->description() + " as it is not booted");
}

TEST_F(AccessibilityCommands, TapByLabelCountsUpThroughAccessibilityOverBothTransports) {
  boot();
  // The count runs on across the loop because both backends press the button of one running app:
  // after "ax" the label reads "Count: 1", after "ax-coresimulator" it reads "Count: 2".
  int count = 0;
  for (std::string name : {"ax", "ax-coresimulator"}) {
    auto read = describe(name, AccessibilityElementQuery::frontmost());
    EXPECT_EQ(read["backend"], name);
    // Taken right before the tap and compared after the re-read. An unchanged number of HID lines
    // together with a higher count means that the press arrived by another way than touch events.
    auto before = hidLines();
    automation(name)->tap(AccessibilityElementQuery::marker("Increment", AXSearchableKey::label, 5));
    ++count;
    EXPECT_EQ(frontmostLabels(backend(name)),
              (std::vector<std::string>{"Counter", "Increment", "Count: " + std::to_string(count)}));
    EXPECT_EQ(hidLines(), before) << "the press went through accessibility, not the HID path";
  }
  EXPECT_EQ(transportOf("ax"), "bridge");
  EXPECT_EQ(transportOf("ax-coresimulator"), "coresimulator");
  // Every read left the dispatcher's registry.
  for (auto kind : {AXTranslationTransportKind::bridge, AXTranslationTransportKind::coreSimulator}) {
    // Resolving an element registers its request under a token in the shared dispatcher, and
    // close() takes it out again. An element left open would keep its entry.
    auto element = accessibility(simulator, kind)
                       ->resolveElement(AccessibilityElementQuery::frontmost(),
                                        QZSimulatorBridgeProtocol::BridgeAXClientType::noClient, std::nullopt, nullptr);
    // The token is copied before close(), so the lookup afterwards does not depend on the closed
    // element still having its request.
    auto token = element->request()->token;
    EXPECT_TRUE(sharedTranslationDispatcher()->request(token));
    element->close();
    EXPECT_FALSE(sharedTranslationDispatcher()->request(token));
  }
}

TEST_F(AccessibilityCommands, AnUnreachableServiceIsLoggedAndTheReadGoesThroughCoreSimulatorsClient) {
  boot();
  // The faults are read, extended and written back, so those already set for the device are kept.
  // The local copy is used again below to lift this one fault.
  auto faults = device().faults();
  faults.missingServices.insert("com.apple.CoreSimulator.accessibility");
  device().writeFaults(faults);
  EXPECT_EQ(transportOf("ax"), "coresimulator");
  EXPECT_EQ(frontmostLabels(backend("ax")), (std::vector<std::string>{"Counter", "Increment", "Count: 0"}));
  auto logged = logger->lines();
  // The text between the parentheses is the reason of the failure and is left unchecked; the
  // prefix and the suffix are what the test holds fixed.
  auto line = std::find_if(logged.begin(), logged.end(), [](const std::string& l) {
    return l.starts_with("com.apple.CoreSimulator.accessibility is unreachable (");
  });
  // This must be an ASSERT: the next line dereferences the iterator, which is undefined for end().
  ASSERT_NE(line, logged.end());
  EXPECT_TRUE(line->ends_with("); reading through CoreSimulator's client instead")) << *line;

  // The next read tries the service again.
  faults.missingServices.clear();
  device().writeFaults(faults);
  // The same simulator goes back to the bridge without a restart, so falling back applies to the
  // read that failed and is not remembered for later ones.
  EXPECT_EQ(transportOf("ax"), "bridge");
}

TEST_F(AccessibilityCommands, TheServiceIsReachedAgainAfterTheDeviceRestarts) {
  boot();
  // This read opens the connection to the first boot. Without it there would be no old channel for
  // the restart to break.
  EXPECT_EQ(transportOf("ax"), "bridge");
  counter->terminate();
  // Resetting keeps TearDown from terminating the app a second time should the second boot fail
  // before it assigns a new one.
  counter.reset();
  simulator->powerCommands()->shutdown();
  boot();
  // The channel to the old device is gone; a later read connects anew.
  EXPECT_TRUE(QZControlCore::eventually([&] {
    // A read over the dead channel may throw. That counts as "not yet" and is tried again; without
    // the catch, the first such error would leave eventually() and fail the test.
    try {
      return transportOf("ax") == "bridge";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(AccessibilityCommands, FrontmostReadsCheckThatSpringBoardAnswered) {
  boot();
  auto commands = accessibility(simulator);
  // Taking the commands as a parameter lets the same read run against the cached object and
  // against the one built with substitutes below.
  auto frontmost = [&](SimulatorAccessibilityCommands& c) {
    c.resolveElement(AccessibilityElementQuery::frontmost(), QZSimulatorBridgeProtocol::BridgeAXClientType::noClient,
                     std::nullopt, nullptr);
  };
  // A root that answers an empty frame for a process no launchd job has:
  // the SpringBoard that exited, until the service refreshes.
  const int exited = 4'000'000;
  simplat::ax::SceneDirectory scenes(*simulator->dataDirectory());
  simplat::ax::Scene stale;
  stale.pid = exited;
  stale.root.id = 1;
  stale.root.frame = simplat::ax::Frame{0, 0, 0, 0};
  // The scene is stored before it is made frontmost, so the frontmost pid does not point at a
  // scene that is still missing.
  scenes.write(stale);
  scenes.setFrontmost(exited);
  double restarted = 5;
  SimulatorAccessibilityCommands::Substitutes substitutes;
  // Captures the variable by reference, so changing it later moves the reported start without
  // building new commands. With 5, SpringBoard seems to have started five seconds before the
  // moment of asking.
  substitutes.processStartDate = [&](std::int32_t) { return wallClockSeconds() - restarted; };
  // Constructed directly and not through accessibility(), which keeps the substituted start date
  // out of the commands cached for the simulator.
  SimulatorAccessibilityCommands restarting(simulator, substitutes);
  auto message = errorOf([&] { frontmost(restarting); });
  // The prefix stops after "5." because the decimals depend on the time that passes between the
  // two clock readings.
  EXPECT_TRUE(message.starts_with("SpringBoard restarted 5.")) << message;
  EXPECT_TRUE(
      message.ends_with("for the SpringBoard that exited (pid 4000000) until it refreshes, which takes a few "
                        "seconds; retry the read."))
      << message;
  // The stale scene stays as it is and only the age changes. At 5 seconds the empty frame is
  // blamed on the restart, at 31 it is accepted; the test does not fix where between the two the
  // limit lies.
  restarted = 31;
  EXPECT_NO_THROW(frontmost(restarting));
  // A point read is never checked.
  EXPECT_NO_THROW(restarting.resolveElement(AccessibilityElementQuery::point(100, 320),
                                            QZSimulatorBridgeProtocol::BridgeAXClientType::noClient, std::nullopt,
                                            nullptr));

  // No frontmost application: the service names none while SpringBoard
  // runs; once SpringBoard stops, that is the answer.
  scenes.remove(exited);
  // With the stale scene gone and the app terminated next, nothing is left in front while
  // SpringBoard still runs. That separates the two errors below.
  scenes.clearFrontmost(exited);
  counter->terminate();
  counter.reset();
  EXPECT_EQ(errorOf([&] { frontmost(*commands); }),
            "The simulator's accessibility service named no frontmost application");
  simulator->launchCtl()->stopService("com.apple.SpringBoard");
  const std::string notRunning =
      "SpringBoard is not running on the simulator, so there is no frontmost application to describe. "
      "Boot/relaunch the simulator (or restart SpringBoard) and retry.";
  // The same request as before the service was stopped, now with a different answer: a missing
  // frontmost application is explained by SpringBoard's absence when that is the cause.
  EXPECT_EQ(errorOf([&] { frontmost(*commands); }), notRunning);
}

TEST_F(AccessibilityCommands, OperationsFailAsTheBackendWordsThem) {
  boot();
  auto ax = automation("ax");
  auto core = automation("ax-coresimulator");
  // None of the three labels on the screen contains "Decrement", so operations on this marker fail
  // in the search.
  auto marker = AccessibilityElementQuery::marker("Decrement", AXSearchableKey::label, 5);
  struct Case {
    std::function<void()> operation;
    std::string error;
  };
  // Some rows also fix which check wins. The wait on a point has a poll interval of -1, yet the
  // target is what gets reported. The hit test at y 5000 fails against a height of 852. "Count"
  // occurs in "Counter" and "Count: 0" but not in "Increment", so that tap does not reach the
  // button.
  std::vector<Case> cases{
      {[&] { ax->tap(marker); }, "The accessibility backend found no element whose AXLabel contains \"Decrement\""},
      {[&] { core->frame(marker); },
       "The ax-coresimulator backend found no element whose AXLabel contains \"Decrement\""},
      {[&] { ax->hitTest(5, 5000, labelOptions()); },
       "Touch point (5.0, 5000.0) is outside the display's point bounds (393.0 x 852.0)"},
      {[&] {
         // The target is a whole tree and the tap has a hold of 1.0; the error is about the hold.
         ax->tap(AccessibilityElementQuery::frontmost(), TapOptions{1.0, std::nullopt});
       },
       "A tap with a hold duration is not supported over the accessibility backend"},
      {[&] { core->wait(AccessibilityElementQuery::point(1, 1), 1, -1); },
       "Waiting requires a marker target, not a point or a whole-tree query"},
      {[&] { core->wait(marker, 0, 0); },
       "The ax-coresimulator backend timed out after 0.0s waiting for an element whose AXLabel contains \"Decrement\""},
      {[&] { ax->performCustomAction("Reset", AccessibilityElementQuery::frontmost()); },
       "A custom action target requires a point or marker target, not a whole-tree query"},
      {[&] { ax->quiescence(AccessibilityElementQuery::frontmost(), {}); },
       "Quiescence is not supported over the accessibility backend"},
      {[&] { ax->tap(AccessibilityElementQuery::marker("Count", AXSearchableKey::label, 5)); },
       "Element does not support pressing. Supported: []"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.operation), c.error);
  // After all the refused operations the count is still 0, so none of them pressed the button on
  // its way to failing.
  EXPECT_EQ(frontmostLabels(backend("ax")), (std::vector<std::string>{"Counter", "Increment", "Count: 0"}));

  // A CoreSimulator without the accessibility request call.
  simplat::World world(QZSimulatorControl::SimulatedWorld::root());
  simplat::WorldFaults faults;
  // This fault is set on the world and not on the device as in the service test, because it takes
  // a method away from the framework. The automation already exists by now, so the error below
  // shows that the check is made when reading.
  faults.missingSelectors = {"SimDevice -sendAccessibilityRequestAsync:completionQueue:completionHandler:"};
  world.writeFaults(faults);
  EXPECT_EQ(errorOf([&] { ax->frame(AccessibilityElementQuery::frontmost()); }),
            "-[SimDevice sendAccessibilityRequestAsync:completionQueue:completionHandler:] is not present on this "
            "host, you must install and/or use Xcode 12 to use accessibility.");
  // The world belongs to the whole binary and outlives this test, so the fault has to be cleared
  // here or later reads would meet it.
  world.writeFaults({});
}

TEST_F(AccessibilityCommands, EveryRequestIsWatchedWithTheCommandsStallWatchEnvironment) {
  boot();
  // Atomic because the substituted functions may be called from a thread other than the test's.
  std::atomic<int> scheduled = 0;
  std::atomic<std::uint64_t> clock = 0;
  SimulatorAccessibilityCommands::Substitutes substitutes;
  // Each reading of the clock is a second later, so every request is long enough to be observed.
  substitutes.stallWatchEnvironment.now = [&clock] { return clock += 1'000'000'000; };
  // Runs the work at once and ignores the delay, so the test observes without waiting. The counter
  // records how often a watch was scheduled.
  substitutes.stallWatchEnvironment.schedule = [&scheduled](double, std::function<void()> work) {
    ++scheduled;
    work();
  };
  // Drops the sweep, which keeps it from running and from adding to the counter.
  substitutes.stallWatchEnvironment.scheduleSweep = [](double, std::function<void()>) {};
  SimulatorAccessibilityCommands watched(simulator, substitutes);
  std::vector<std::string> kinds;
  watched.resolveElement(AccessibilityElementQuery::frontmost(),
                         QZSimulatorBridgeProtocol::BridgeAXClientType::noClient, std::nullopt,
                         [&](const AccessibilityStallObservation& o) { kinds.push_back(o.requestKind); });
  // Stops here when nothing was observed, since front() on an empty vector is undefined.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "frontmost");
  // Equal numbers mean that each scheduled watch led to one observation.
  EXPECT_EQ(scheduled.load(), static_cast<int>(kinds.size()));
}

TEST_F(AccessibilityCommands, AWithheldAnswerIsTheServicesSilenceAndStaysAbandoned) {
  boot();
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete before the first read looks for it.
  std::ofstream(*simulator->dataDirectory() + "/translator-withhold") << "frontmost\n";
  // The 0.2 comes back in the error text as "within 0.2s"; change both together.
  QZSimulatorControl::SimulatorAccessibilityTiming timing{0.2, 1.0};
  for (auto kind : {AXTranslationTransportKind::bridge, AXTranslationTransportKind::coreSimulator}) {
    auto commands = accessibility(simulator, kind);
    try {
      commands->resolveElement(AccessibilityElementQuery::frontmost(),
                               QZSimulatorBridgeProtocol::BridgeAXClientType::noClient, timing, nullptr);
      // Reached only if the call returns, which would otherwise let the test pass without having
      // seen an error.
      ADD_FAILURE() << "a withheld answer was answered";
    } catch (const AccessibilityError& error) {
      EXPECT_EQ(error.kind(), AccessibilityError::Kind::serviceNotAnswering);
      EXPECT_TRUE(error.description().starts_with(
          "The simulator's accessibility service did not answer a frontmost request within 0.2s"))
          << error.description();
    }
    // Asks the commands that just failed for their transport. Each kind has commands of its own,
    // so each transport counts one abandoned request and the second pass does not see two.
    auto transport = commands->resolvedTransport(*simulator);
    // The read waits out the send's own time-out, so the request is abandoned by then.
    EXPECT_EQ(transport->abandonedRequests(), 1);
  }
}

}  // namespace
}  // namespace QZSimulatorAX

// Resolution, configurations and their generations, settling and
// validation against a scripted display source, selection confirmation,
// the follower's delivery, the following framebuffer surface, and the
// registration styles of a display's surface.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "FakeFramebufferSurface.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/display/DisplayCommands.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayBindings.hpp"
#include "QZSimulatorControl/framebuffer/FollowingFramebufferSurface.hpp"
#include "QZSimulatorControl/framebuffer/SimDisplayRenderableSurface.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::DisplaySelection;
using QZControlCore::errorOf;

// Builds display values by hand and follows them from report to delivery. A report resolves to one
// integrated display or to the reason there is none, and the tracker turns reports into numbered
// configurations. The commands re-read a scripted source until a passing state settles, while the
// follower and the following surface hand configurations on to their listeners. Fakes stand in at
// two levels: FakeSurface replaces a whole framebuffer surface, and the descriptor and screen
// fakes replace the platform objects beneath a real one. Each test builds its own source, tracker
// and fakes, so generations and counters start afresh.
SimulatorDisplay display(const std::string& id, SimulatorDisplayActivity activity = SimulatorDisplayActivity::active,
                         bool integrated = true,
                         SimulatorDisplayRotation rotation = SimulatorDisplayRotation::upright) {
  // Size and scale stay the same whatever the rotation, so two calls that differ in rotation give
  // displays that differ in nothing else.
  return {id, "Display " + id, activity, id == "A", integrated, {0, 0, 1179, 2556}, 3, rotation};
}

SimulatorDisplayReport displays(std::vector<SimulatorDisplay> list) {
  return {SimulatorDisplayReport::Displays{std::move(list)}};
}

const auto inactive = SimulatorDisplayActivity::inactive;

/// A display source answering from a script; the last report repeats.
class ScriptedDisplays final : public DisplayCommands {
 public:
  // Must hold at least one report before report() is called, because front() of an empty deque is
  // undefined.
  std::deque<SimulatorDisplayReport> script;
  std::vector<SimulatorTouchscreen> screens;
  // Tests set reads back to zero between phases to count the reads of one call alone.
  int reads = 0, touchscreenQueries = 0;
  // The timeout is short so that tests of states which never settle end soon. A test that must
  // reach a particular read raises it first.
  DisplayTransitionSettling settling{0.3, 0.01};

  SimulatorDisplayReport report() override {
    ++reads;
    // Copied before the pop, which would leave a reference to the front element dangling.
    auto next = script.front();
    if (script.size() > 1) script.pop_front();
    return next;
  }
  std::vector<SimulatorTouchscreen> touchscreens() override {
    ++touchscreenQueries;
    return screens;
  }
  DisplayIdentityCache& identities() override { return identities_; }
  DisplayTransitionSettling transitionSettling() const override { return settling; }
  DisplayConfigurationTracker& configurationTracker() override { return tracker_; }
  std::shared_ptr<DisplayReportStream> reportPushes() override {
    // Throwing, not returning null, makes a caller that wants pushes see a refusal.
    throw SimulatorCoreDeviceError::unsupported("pushes");
  }
  QZControlCore::LoggerPtr logger() const override { return nullptr; }

 private:
  // Held by the source itself, so the cache and the tracker live from one call to the next within
  // a test but are not shared between tests.
  DisplayIdentityCache identities_;
  DisplayConfigurationTracker tracker_;
};

TEST(DisplayResolution, ChoosesAmongIntegratedDisplays) {
  using Fallback = SimulatorDisplayFallback;
  auto target = [](SimulatorDisplayTarget t) { return SimulatorDisplayResolution{t}; };
  auto fallback = [](Fallback f) { return SimulatorDisplayResolution{f}; };
  auto a = display("A"), b = display("B"), bInactive = display("B", inactive);
  struct Case {
    std::string name;
    SimulatorDisplayReport report;
    SimulatorDisplayResolution expected;
  };
  // A sole integrated display is chosen even when inactive, and an active external one beside it
  // does not compete. With two integrated displays exactly one must be active, and a single
  // unknown activity prevents the choice even though A is active.
  for (const auto& c : std::vector<Case>{
           {"sole inactive beside an active external",
            displays({display("A", inactive), display("T", SimulatorDisplayActivity::active, false)}),
            target({SimulatorDisplayTarget::Sole{{display("A", inactive)}}})},
           {"one of two active", displays({a, bInactive}), target({SimulatorDisplayTarget::Selected{a}})},
           {"both active", displays({a, b}), fallback({Fallback::AmbiguousActiveDisplays{{"A", "B"}}})},
           {"none active", displays({display("A", inactive), bInactive}),
            fallback({Fallback::NoActiveIntegratedDisplay{}})},
           {"unknown activity", displays({a, display("B", SimulatorDisplayActivity::unknown)}),
            fallback({Fallback::UnknownActivity{}})},
           {"legacy without integrated",
            {SimulatorDisplayReport::Legacy{}},
            fallback({Fallback::LegacyIntegratedDisplays{0}})},
           {"transitioning", {SimulatorDisplayReport::Transitioning{}}, {SimulatorDisplayResolution::Transitioning{}}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimulatorDisplayResolution::of(c.report), c.expected);
  }
}

TEST(DisplayTracker, GenerationsMoveOnlyWhenInteractionDisplaysChange) {
  DisplayConfigurationTracker tracker;
  auto a = display("A");
  auto renamed = a;
  renamed.name = "Renamed";
  auto rotated = display("A", SimulatorDisplayActivity::active, true, SimulatorDisplayRotation::clockwise);

  // The leading number gives the order of the reads. A transition seen before any settled report
  // gets generation 1 and an unresolved active display, and latest() stays empty because only
  // settled configurations are kept there.
  auto transitioning = tracker.observe({1, {SimulatorDisplayReport::Transitioning{}}});
  EXPECT_EQ(transitioning.generation, 1u);
  EXPECT_EQ(transitioning.active,
            SimulatorDisplayConfiguration::ActiveDisplay{SimulatorDisplayConfiguration::Unresolved{}});
  EXPECT_FALSE(tracker.latest());

  // The first settled configuration still has generation 1, and a new name does not change it.
  // Rotation does, because it changes the display that interactions are aimed at, so the next read
  // gives 2.
  EXPECT_EQ(tracker.observe({2, displays({a})}).generation, 1u);
  EXPECT_EQ(tracker.observe({3, displays({renamed})}).generation, 1u);
  EXPECT_EQ(tracker.observe({4, displays({rotated})}).generation, 2u);
  // A transition borrows the current generation, 2, and does not replace the stored configuration:
  // latest() remains the settled one from read 4.
  auto during = tracker.observe({5, {SimulatorDisplayReport::Transitioning{a}}});
  EXPECT_EQ(during.generation, 2u);
  EXPECT_FALSE(during.isSettled());
  EXPECT_EQ(errorOf([&] { during.activeDisplay(); }),
            "Simulator display is still changing: layout has moved to a display that is not lit yet");
  EXPECT_TRUE(tracker.latest()->isSettled());

  // A read answered after a later one gets the later read's configuration.
  auto stale = tracker.observation({3, displays({display("Z")})});
  EXPECT_EQ(stale.configuration->generation, 2u);
  // A failed read throws out of observe() and leaves the stored configuration as it was.
  EXPECT_EQ(errorOf([&] {
              tracker.observe({6, SimulatorDisplayReport::failed(SimulatorCoreDeviceError::timedOut())});
            }),
            "Timed out waiting for the simulator CoreDevice reply");
  EXPECT_EQ(tracker.latest()->generation, 2u);

  // Observing an ambiguous report succeeds; the error comes when the one active display is asked
  // for.
  auto ambiguous = tracker.observe({7, displays({a, display("B")})});
  EXPECT_EQ(errorOf([&] { ambiguous.activeDisplay(); }),
            "Simulator currently reports multiple active integrated displays: A, B");
  // A legacy report with a single integrated display gives a geometry to work with but no
  // identity, so activeGeometry() answers and activeDisplay() refuses.
  auto legacy = tracker.observe({8, {SimulatorDisplayReport::Legacy{{a.geometry()}}}});
  EXPECT_EQ(legacy.activeGeometry(), a.geometry());
  EXPECT_EQ(errorOf([&] { legacy.activeDisplay(); }), "Simulator does not support an identified integrated display");
}

TEST(DisplayCommandsTest, ResolutionWaitsOutPassingStatesOnly) {
  auto source = std::make_shared<ScriptedDisplays>();
  auto a = display("A"), b = display("B");
  source->settling.timeout = 30;  // generous: the fourth read must come before the deadline
  // Three ambiguous reads are waited out and the fourth resolves. The count of exactly 4 shows
  // that reading stops at the first settled answer.
  source->script = {displays({a, b}), displays({a, b}), displays({a, b}), displays({a, display("B", inactive)})};
  auto resolved = source->resolveDisplay();
  ASSERT_TRUE(resolved.target());
  EXPECT_EQ(source->reads, 4);
  source->settling.timeout = 0.3;

  // The script now repeats the same ambiguity, so the timeout runs out and the ambiguity is
  // thrown.
  source->script = {displays({a, b})};
  EXPECT_EQ(errorOf([&] { source->resolveDisplay(); }),
            "Simulator currently reports multiple active integrated displays: A, B");

  // A transition that outlasts the timeout is returned as a value, not thrown. The read count
  // shows that the source was polled repeatedly meanwhile.
  source->script = {{SimulatorDisplayReport::Transitioning{}}};
  source->reads = 0;
  EXPECT_TRUE(std::holds_alternative<SimulatorDisplayResolution::Transitioning>(source->resolveDisplay().value));
  EXPECT_GT(source->reads, 5);
  EXPECT_EQ(errorOf([&] { source->validate({a}); }),
            "Simulator display is still changing: layout has moved to a display that is not lit yet");

  // A failed read is not a passing state: it gives a fallback after one read, without using up the
  // timeout. validate() then cannot confirm the display and reports it as changed.
  source->script = {SimulatorDisplayReport::failed(SimulatorCoreDeviceError::timedOut())};
  source->reads = 0;
  EXPECT_TRUE(std::holds_alternative<SimulatorDisplayFallback>(source->resolveDisplay().value));
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(errorOf([&] { source->validate({a}); }), "Simulator display changed during the operation");

  auto renamed = a;
  renamed.name = "Renamed";
  source->script = {displays({renamed})};
  // A new name does not count as a change. The call has no expectation around it because an
  // exception would fail the test by itself.
  source->validate({a});
  source->script = {
      displays({display("A", SimulatorDisplayActivity::active, true, SimulatorDisplayRotation::clockwise)})};
  EXPECT_EQ(errorOf([&] { source->validate({a}); }), "Simulator display changed during the operation");
  // The display is 1179 by 2556 upright. Turned clockwise, it is described with its sides swapped,
  // 2556 wide and 1179 high.
  auto described = source->describedDisplays();
  auto& list = std::get<0>(described.value);
  EXPECT_EQ(list.at(0).widthPixels, 2556u);
  EXPECT_EQ(list.at(0).heightPixels, 1179u);
}

TEST(DisplayCommandsTest, TheCapabilityReadTakesOneReadWithoutWaitingForASettledOne) {
  ScriptedDisplays source;
  // The long timeout and the settled second report would let a waiting implementation read twice
  // in the first call, so the count of 1 shows that it does not wait.
  source.settling = {5.0, 0.01};
  source.script = {{SimulatorDisplayReport::Transitioning{}}, displays({display("A"), display("B", inactive)})};
  auto configuration = capabilityDisplayConfiguration(source);
  EXPECT_EQ(source.reads, 1);
  EXPECT_FALSE(configuration.isSettled());
  // A second call reads the source again instead of reusing the configuration it returned before.
  configuration = capabilityDisplayConfiguration(source);
  EXPECT_EQ(source.reads, 2);
  EXPECT_EQ(configuration.displays.size(), 2u);
}

TEST(DisplayCommandsTest, DigitizerTargetsAreFetchedOnceAndValidated) {
  auto source = std::make_shared<ScriptedDisplays>();
  auto a = display("A"), b = display("B", inactive);
  source->script = {displays({a, b})};
  source->screens = {{"A", 1}, {"B", 2}};
  EXPECT_EQ(source->digitizerTarget(a), 1u);
  // Asked again for the same display, the target comes from what the first query fetched, so the
  // count of touchscreen queries stays at 1.
  EXPECT_EQ(source->digitizerTarget(a), 1u);
  EXPECT_EQ(source->touchscreenQueries, 1);
  // C has no entry among the screens, so the error names it and no other display's target is used
  // in its place.
  EXPECT_EQ(errorOf([&] { source->digitizerTarget(display("C")); }),
            "Simulator does not support a unique touchscreen target for display C");
}

TEST(DisplaySelectionConfirm, ByCase) {
  auto a = display("A");
  SimulatorDisplayConfiguration seven;
  // The generation is the one field these cases depend on; the rest keeps its defaults.
  seven.generation = 7;
  std::optional<SimulatorInteractionDisplay> routedA = SimulatorInteractionDisplay{a};
  // Has a geometry but no identity, so it cannot match a selection by display id.
  std::optional<SimulatorInteractionDisplay> legacy = SimulatorInteractionDisplay{a.geometry()};
  struct Case {
    DisplaySelection selection;
    std::optional<SimulatorInteractionDisplay> routed;
    std::optional<SimulatorDisplayConfiguration> latest;
    std::string error;
  };
  // A display selection is judged by the routed display, and passes without a configuration. A
  // configuration selection is judged by the latest generation: 7 matches without a routed
  // display, 8 does not, and with no latest configuration it is refused. The main display is
  // refused even with both present, while the active one needs neither.
  for (const auto& c : std::vector<Case>{
           {DisplaySelection::display("A"), routedA, std::nullopt, "<no error>"},
           {DisplaySelection::display("A"), legacy, seven, "Display A is not the active integrated display"},
           {DisplaySelection::display("A"), std::nullopt, seven, "Display A is not the active integrated display"},
           {DisplaySelection::configuration(7), std::nullopt, seven, "<no error>"},
           {DisplaySelection::configuration(8), routedA, seven, "Simulator display changed during the operation"},
           {DisplaySelection::configuration(7), routedA, std::nullopt,
            "Simulator display changed during the operation"},
           {DisplaySelection::main(), routedA, seven,
            "Simulator does not support an interaction bound to the main display"},
           {DisplaySelection::active(), std::nullopt, std::nullopt, "<no error>"},
       }) {
    SCOPED_TRACE(c.selection.description());
    EXPECT_EQ(errorOf([&] { confirm(c.selection, c.routed, c.latest); }), c.error);
  }
}

TEST(DisplayFollower, DeliversEachConfigurationOnceAndReplaysTheLast) {
  auto follower = std::make_shared<DisplayConfigurationFollower>();
  int starts = 0;
  auto task = std::make_shared<DisplayFollowTask>();
  // Counts how often following is started. Both subscribers are given the same function, and the
  // count below must stay at 1 because the second joins the running task.
  auto start = [&] {
    ++starts;
    return task;
  };
  SimulatorDisplayConfiguration one, two;
  two.generation = 2;
  follower->offer(one);  // nobody listens: dropped
  auto first = follower->subscribe(0.25, start);
  // Offered twice but queued once: the first stream's next two values are generations 1 and 2, not
  // 1 and 1.
  follower->offer(one);
  follower->offer(one);
  // Subscribes after generation 1 was delivered and still receives it first, because the last
  // configuration is replayed to a newcomer.
  auto second = follower->subscribe(0.05, start);
  // The shortest interval among the current subscribers applies: 0.05 over 0.25. Once the second
  // stops, it goes back to 0.25.
  EXPECT_EQ(follower->pollingInterval(1), 0.05);
  follower->offer(two);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(first->next()->generation, 1u);
  EXPECT_EQ(first->next()->generation, 2u);
  EXPECT_EQ(second->next()->generation, 1u);
  EXPECT_EQ(second->next()->generation, 2u);
  second->stop();
  EXPECT_EQ(follower->pollingInterval(1), 0.25);
  first->stop();
  // The shared task is asked to stop when its last subscriber leaves.
  EXPECT_TRUE(task->stop.stop_requested());
}

TEST(FollowingSurface, MovesToTheDisplayAConfigurationNames) {
  auto configurations = std::make_shared<DisplayConfigurationStream>();
  auto main = std::make_shared<FakeSurface>();
  auto other = std::make_shared<FakeSurface>();
  // Just the display moved to is given a surface, so the surface event below can be matched to it.
  other->current = simplat::IOSurface::create(4, 4);
  // Starts on A with its surface at hand. Surfaces of other displays are fetched by id through the
  // second function, which knows B and throws for the rest.
  auto following = std::make_shared<FollowingFramebufferSurface>(
      "A", main, FollowingFramebufferSurface::Movement::followsActiveDisplay, [&] { return configurations; },
      [&](const std::string& id) -> FramebufferSurfacePtr {
        if (id == "B") return other;
        throw SimulatorDisplayError::changed();
      },
      nullptr);
  auto framebuffer = std::make_shared<Framebuffer>(following, std::nullopt, nullptr);
  auto attachment = framebuffer->attach();
  // A copy, not a reference: moving away erases the entry from the fake's map, and the test still
  // has to fire these callbacks afterwards.
  auto oldCallbacks = main->only();

  SimulatorDisplayConfiguration toB;
  // The configuration is not settled yet, but it names the incoming display, and that is enough
  // for the surface to move.
  toB.phase = SimulatorDisplayConfiguration::Transitioning{display("B")};
  configurations->yield(toB);
  // Waits up to ten seconds. Listeners must learn of the new configuration before they are given
  // the new display's surface.
  auto event = attachment->events().next({}, std::chrono::seconds(10));
  ASSERT_TRUE(event && std::holds_alternative<FramebufferEvent::ConfigurationChanged>(event->value));
  event = attachment->events().next({}, std::chrono::seconds(10));
  ASSERT_TRUE(event && std::holds_alternative<FramebufferEvent::SurfaceChanged>(event->value));
  EXPECT_EQ(std::get<FramebufferEvent::SurfaceChanged>(event->value).surface, other->current);
  EXPECT_EQ(following->displayUniqueID(), "B");
  // The old display's callbacks have been withdrawn, so just the new surface stays registered.
  EXPECT_TRUE(main->registered.empty());
  oldCallbacks.frame();  // late frames of the display left behind are dropped
  EXPECT_EQ(attachment->events().pendingCount(), 0u);
  other->only().frame();
  EXPECT_EQ(attachment->events().pendingCount(), 1u);
  // Cancelling the one attachment also withdraws the registration on the display moved to, not
  // just on the first one.
  attachment->cancel();
  EXPECT_TRUE(other->registered.empty());
}

}  // namespace
}  // namespace QZSimulatorControl

namespace QZSimulatorControl {
namespace {

/// A renderable display descriptor whose registrations can be made to raise.
class FakeDescriptor : public simplat::PlatformObject,
                       public simplat::SimDisplayRenderable,
                       public simplat::SimDisplayIOSurfaceRenderable {
 public:
  bool raisePlural = false, raiseSingular = false, raiseDamage = false;
  // Holds the names of the styles now registered. Tokens are ignored, so a test sees which styles
  // are in force, not who registered them.
  std::set<std::string> registered;

  std::string description() const override { return "<fake>"; }
  // Null on purpose: the surface that is available at once has to come from ioSurface().
  simplat::IOSurfaceRef framebufferSurface() override { return nullptr; }
  simplat::IOSurfaceRef ioSurface() override { return surface; }
  void registerCallbackWithUUID_ioSurfacesChangeCallback(const simplat::PlatformUUID&, SurfaceCallback) override {
    add("plural", raisePlural);
  }
  void registerCallbackWithUUID_ioSurfaceChangeCallback(const simplat::PlatformUUID&, SurfaceCallback) override {
    add("singular", raiseSingular);
  }
  void registerCallbackWithUUID_damageRectanglesCallback(const simplat::PlatformUUID&, DamageCallback) override {
    add("damage", raiseDamage);
  }
  void unregisterIOSurfacesChangeCallbackWithUUID(const simplat::PlatformUUID&) override { registered.erase("plural"); }
  void unregisterIOSurfaceChangeCallbackWithUUID(const simplat::PlatformUUID&) override {
    registered.erase("singular");
  }
  void unregisterDamageRectanglesCallbackWithUUID(const simplat::PlatformUUID&) override { registered.erase("damage"); }

  simplat::IOSurfaceRef surface = simplat::IOSurface::create(2, 2);

 protected:
  void add(const std::string& name, bool raise) {
    // Thrown before the insert, so a registration that raises leaves no entry. The reason "boom"
    // reappears in the expected errors and log line.
    if (raise) throw QZControlCore::PlatformException("NSInternalInconsistencyException", "boom");
    registered.insert(name);
  }
};

// Also a descriptor, so when the screen registration raises the old-style callbacks can still be
// registered on the same object.
class FakeScreen final : public FakeDescriptor, public simplat::SimScreen {
 public:
  bool raiseScreen = false;
  void registerScreenCallbacksWithUUID(const simplat::PlatformUUID&, QZControlCore::QueuePtr, FrameCallback,
                                       SurfacesChangedCallback, PropertiesChangedCallback) override {
    add("screen", raiseScreen);
  }
  void unregisterScreenCallbacksWithUUID(const simplat::PlatformUUID&) override { registered.erase("screen"); }
  simplat::PlatformObjectPtr screenProperties() override { return nullptr; }
};

TEST(DisplaySurface, RegistrationStyles) {
  struct Case {
    std::string name;
    bool screen = false, raiseScreen = false, raisePlural = false, raiseSingular = false, raiseDamage = false;
    std::string error;
    std::set<std::string> registered;
    std::string line;
  };
  // Either of the two surface callbacks is enough, but the damage callback is required. In the
  // last row both surface callbacks register before the damage one fails, and the expected empty
  // set means they are withdrawn again.
  for (const auto& c : std::vector<Case>{
           {"descriptor",
            false,
            false,
            false,
            false,
            false,
            "<no error>",
            {"plural", "singular", "damage"},
            "Framebuffer: registered old-style framebuffer callbacks"},
           {"screen",
            true,
            false,
            false,
            false,
            false,
            "<no error>",
            {"screen"},
            "Framebuffer: registered new-style SimScreen frame callbacks"},
           {"screen raising",
            true,
            true,
            false,
            false,
            false,
            "<no error>",
            {"plural", "singular", "damage"},
            "Framebuffer: new-style SimScreen registration failed (boom); using old-style callbacks"},
           {"one surface callback is enough",
            false,
            false,
            true,
            false,
            false,
            "<no error>",
            {"singular", "damage"},
            "Framebuffer: registered old-style framebuffer callbacks"},
           {"no surface callback",
            false,
            false,
            true,
            true,
            false,
            "Failed to register framebuffer surface callbacks: boom",
            {},
            ""},
           {"no damage callback",
            false,
            false,
            false,
            false,
            true,
            "Failed to register framebuffer surface callbacks: boom",
            {},
            ""},
       }) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeDescriptor> object;
    // Typed as the base, so raiseScreen has to be set through the derived pointer before the
    // assignment.
    if (c.screen) {
      auto screen = std::make_shared<FakeScreen>();
      screen->raiseScreen = c.raiseScreen;
      object = screen;
    } else {
      object = std::make_shared<FakeDescriptor>();
    }
    object->raisePlural = c.raisePlural;
    object->raiseSingular = c.raiseSingular;
    object->raiseDamage = c.raiseDamage;
    auto logger = std::make_shared<QZControlCore::RecordingLogger>();
    SimDisplayRenderableSurface surface(object, logger);
    // The surface can be read before callbacks are registered.
    EXPECT_EQ(surface.immediatelyAvailableSurface(), object->surface);
    EXPECT_EQ(errorOf([&] {
                surface.registerCallbacks(
                    randomUUID(), [](simplat::IOSurfaceRef) {}, [] {}, nullptr);
              }),
              c.error);
    EXPECT_EQ(object->registered, c.registered);
    // The failing rows leave the line empty, and then the log is not checked.
    if (!c.line.empty()) {
      EXPECT_TRUE(logger->contains(c.line)) << c.line;
    }
    surface.unregisterCallbacks(randomUUID());
    EXPECT_TRUE(object->registered.empty());
  }
}

}  // namespace
}  // namespace QZSimulatorControl

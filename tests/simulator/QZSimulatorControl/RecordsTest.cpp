// The pure records of simulator access: HID events, display geometry and
// errors, runtime resolution, configurations, boot descriptions and the
// shared error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/configuration/SimulatorConfiguration.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {
namespace {

using Event = SimulatorHIDEvent;
using D = SimulatorHIDDirection;

// Keeps the single touches of a composite in their order and drops everything else. The event must
// have sub-events, since the result is dereferenced unchecked.
std::vector<Event::Touch> touches(const Event& event) {
  std::vector<Event::Touch> out;
  for (const auto& e : *event.subEvents()) {
    if (auto t = std::get_if<Event::Touch>(&e.value())) out.push_back(*t);
  }
  return out;
}

// The counterpart of touches for the waits. Taken apart like this, the two lists no longer show
// how touches and waits alternate, so the swipe tests check positions and timing but not the
// interleaving.
std::vector<double> delays(const Event& event) {
  std::vector<double> out;
  for (const auto& e : *event.subEvents()) {
    if (auto d = std::get_if<Event::Delay>(&e.value())) out.push_back(d->seconds);
  }
  return out;
}

// The step count is the distance divided by delta, cut to a whole number: 25 / 10 gives 2 steps of
// 12.5, so presses at 0, 12.5 and 25, then 25 once more before the lift. A distance of 0 still
// makes one step and therefore three presses. A delta of 0 or below is replaced by a default,
// which also gives 2 steps here.
TEST(HIDEventModel, SwipeStepsFollowTheDistanceAndPressTheEndTwice) {
  struct Case {
    double xEnd, delta;
    std::vector<double> downs;
  };
  for (const auto& c : std::vector<Case>{
           {25, 10, {0, 12.5, 25, 25}}, {0, 10, {0, 0, 0}}, {25, 0, {0, 12.5, 25, 25}}, {25, -3, {0, 12.5, 25, 25}}}) {
    auto swipe = Event::swipe(0, 0, c.xEnd, 0, c.delta, 1.0);
    auto steps = touches(swipe);
    // The extra touch is the final lift. This has to be an ASSERT because the loop below indexes
    // steps by the expected count.
    ASSERT_EQ(steps.size(), c.downs.size() + 1) << c.xEnd << " " << c.delta;
    for (std::size_t i = 0; i < c.downs.size(); ++i) {
      EXPECT_EQ(steps[i].direction, D::down);
      EXPECT_DOUBLE_EQ(steps[i].x, c.downs[i]);
    }
    EXPECT_EQ(steps.back().direction, D::up);
    EXPECT_EQ(steps.back().x, c.xEnd);
    auto waits = delays(swipe);
    ASSERT_EQ(waits.size(), c.downs.size());
    // There are as many waits as presses and they share the duration evenly: four presses give
    // 0.25 seconds each, three give a third, so the total stays at 1 second.
    for (double d : waits) EXPECT_DOUBLE_EQ(d, 1.0 / static_cast<double>(c.downs.size()));
  }
}

// On a 400 x 800 screen the bottom swipe starts at 800 - 1 = 799 and the right one at 400 - 1 =
// 399. All of these swipes end at the centre, (200, 400). With no edge, start and end are both the
// centre, so the touches stay in place but are still sent.
TEST(HIDEventModel, EdgeSwipeStartsOnePointInsideTheEdgeAndCarriesIt) {
  struct Case {
    SimulatorHIDEdge edge;
    SimulatorHIDPoint start, end;
  };
  for (const auto& c : std::vector<Case>{{SimulatorHIDEdge::top, {200, 1}, {200, 400}},
                                         {SimulatorHIDEdge::left, {1, 400}, {200, 400}},
                                         {SimulatorHIDEdge::bottom, {200, 799}, {200, 400}},
                                         {SimulatorHIDEdge::right, {399, 400}, {200, 400}},
                                         {SimulatorHIDEdge::none, {200, 400}, {200, 400}}}) {
    auto steps = touches(Event::edgeSwipe(c.edge, {400, 800}, 0.5, 10));
    EXPECT_EQ(steps.front().x, c.start.x);
    EXPECT_EQ(steps.front().y, c.start.y);
    EXPECT_EQ(steps.back().x, c.end.x);
    EXPECT_EQ(steps.back().y, c.end.y);
    // The edge must be on each touch, the lift included, not just on the first.
    for (const auto& t : steps) EXPECT_EQ(t.edge, c.edge);
  }
}

TEST(HIDEventModel, PanPinchAndTrackpadPointsAtTheirLimits) {
  // make returns an optional. Dereferencing it unchecked is fine here because 0 and 1 both belong
  // to the allowed range.
  auto from = *SimulatorTrackpadPoint::make(0, 0), to = *SimulatorTrackpadPoint::make(1, 1);
  // A delta of 0 must not lead to a division by zero or an empty pan: one changed step remains
  // between began and ended, halfway at (0.5, 0.5).
  auto pan = Event::pan(from, to, 0, 1.0);
  ASSERT_EQ(pan.subEvents()->size(), 5u);  // began, delay, changed at the midpoint, delay, ended
  auto midpoint = std::get<Event::Trackpad>((*pan.subEvents())[2].value());
  EXPECT_EQ(midpoint.phase, SimulatorTrackpadPhase::changed);
  EXPECT_DOUBLE_EQ(midpoint.point.x(), 0.5);

  auto pinch = Event::pinchAt(100, 100, 1, 1.0, 50);
  EXPECT_EQ(pinch.subEvents()->size(), 9u);  // n = 2: down, 2 steps, final down, up with 4 delays
  auto last = std::get<Event::TwoFingerTouch>(pinch.subEvents()->back().value());
  EXPECT_EQ(last.direction, D::up);
  // The first finger lifts 50 points left of the centre: 100 - 50 = 50, with y unchanged.
  EXPECT_EQ(last.finger1, (SimulatorHIDPoint{50, 100}));

  EXPECT_TRUE(SimulatorTrackpadPoint::make(1, 0));
  // Anything past 1 gives an empty optional; the value is not clamped to the limit.
  EXPECT_FALSE(SimulatorTrackpadPoint::make(1.0001, 0));
  // Numbers without a matching case convert to an empty optional, so callers must check before
  // use.
  EXPECT_FALSE(hidEdge(5));
  EXPECT_FALSE(hidDirection(3));
  // Without a duration a tap is just the press and the lift. The log test below shows that passing
  // one puts a delay between them.
  EXPECT_EQ(Event::tapAt(3, 4), Event(Event::Composite{{Event::touch(D::down, 3, 4), Event::touch(D::up, 3, 4)}}));
}

// description() gives the redacted form, so printing an event by the usual way leaves out
// positions, buttons and key codes. The full text needs an explicit request for detailed logging.
TEST(HIDEventModel, LogForms) {
  struct Case {
    Event event;
    std::string detailed, redacted;
  };
  // A composite hides the content of each child but keeps their number and order, and delays stay
  // readable in both forms. A redacted log therefore still shows the shape and timing of a
  // gesture.
  std::vector<Case> cases{
      {Event::touch(D::down, 100, 200.5), "Touch down at (100.0,200.5)", "Touch <hidden>"},
      {Event(Event::Touch{D::up, 1, 400, SimulatorHIDEdge::left}), "Touch up at (1.0,400.0) from the left edge",
       "Touch <hidden>"},
      {Event(Event::Button{D::down, SimulatorHIDButton::homeButton}), "Button home down", "Button <hidden>"},
      {Event(Event::Keyboard{D::up, 4}), "Keyboard Code=4 up", "Key <hidden>"},
      {Event::remoteButton(SimulatorHIDRemoteButton::menu), "Composite [Remote menu down, Remote menu up]",
       "Composite [Remote <hidden>, Remote <hidden>]"},
      {Event::tapAt(1, 2, 0.1), "Composite [Touch down at (1.0,2.0), Delay for 0.1, Touch up at (1.0,2.0)]",
       "Composite [Touch <hidden>, Delay for 0.1, Touch <hidden>]"},
      {Event::shortKeyPressSequence({}), "Composite []", "Composite []"},
      {Event(Event::TwoFingerTouch{D::down, {1, 2}, {3, 4}}), "TwoFingerTouch down at (1.0,2.0) (3.0,4.0)",
       "TwoFingerTouch <hidden>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.logDescription(SimulatorHIDEventLogging::detailed), c.detailed);
    EXPECT_EQ(c.event.description(), c.redacted);
  }
}

// The panel is given in pixels, the points are not: 1179 / 3 = 393 wide and 2556 / 3 = 852 high.
// For clockwise the mapping is x' = y and y' = 852 - x, so (0, 0) lands at (0, 852) and (852, 393)
// at (393, 0). Upside down subtracts from both sizes, and upright changes nothing.
TEST(DisplayGeometry, MapsInterfacePointsToThePanel) {
  struct Case {
    SimulatorDisplayRotation rotation;
    SimulatorHIDPoint in, out;
  };
  SimulatorRect panel{0, 0, 1179, 2556};
  for (const auto& c : std::vector<Case>{{SimulatorDisplayRotation::clockwise, {0, 0}, {0, 852}},
                                         {SimulatorDisplayRotation::clockwise, {852, 393}, {393, 0}},
                                         {SimulatorDisplayRotation::upsideDown, {0, 0}, {393, 852}},
                                         {SimulatorDisplayRotation::counterclockwise, {0, 0}, {393, 0}},
                                         {SimulatorDisplayRotation::upright, {393, 852}, {393, 852}}}) {
    SimulatorDisplayGeometry geometry{panel, 3, c.rotation};
    auto mapped = geometry.unrotatedPoint(c.in);
    EXPECT_DOUBLE_EQ(mapped.x, c.out.x) << rawValue(c.rotation);
    EXPECT_DOUBLE_EQ(mapped.y, c.out.y) << rawValue(c.rotation);
  }
  SimulatorDisplayGeometry clockwise{panel, 3, SimulatorDisplayRotation::clockwise};
  // A quarter turn swaps the sides, so the interface is 852 wide and 393 high. Input points are
  // measured against this size, not against the upright panel.
  EXPECT_EQ(clockwise.pointSize(), (SimulatorSize{852, 393}));
  // Fractional pixel sizes go to the nearest whole number: 1179.4 down to 1179, 2555.5 up to 2556.
  EXPECT_EQ((SimulatorDisplayGeometry{{0, 0, 1179.4, 2555.5}, 3, {}}.surfacePixelSize()), (SimulatorSize{1179, 2556}));
}

TEST(DisplayGeometry, RejectsPointsOutsideOrNotRealWithTheirText) {
  SimulatorDisplayGeometry geometry{{0, 0, 1170, 2532}, 3, SimulatorDisplayRotation::upright};
  // Returns the error text, or a marker when the point is accepted, so both outcomes compare as
  // strings. Any other exception type escapes and fails the test.
  auto text = [&](SimulatorHIDPoint p) {
    try {
      geometry.unrotatedPoint(p);
    } catch (const SimulatorDisplayInteractionError& e) {
      return e.description();
    }
    return std::string("<no error>");
  };
  double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The bounds in the text are in points: 1170 / 3 = 390 and 2532 / 3 = 844. One coordinate
  // outside is enough, as 500 > 390 with y in range.
  EXPECT_EQ(text({500, 20}), "Touch point (500.0, 20.0) is outside the display's point bounds (390.0 x 844.0)");
  EXPECT_EQ(text({-0.5, 10}), "Touch point (-0.5, 10.0) is outside the display's point bounds (390.0 x 844.0)");
  // NaN compares false with either bound, so it needs a check of its own, and the message names
  // the coordinate at fault.
  EXPECT_EQ(
      text({10, nan}),
      "Touch point (10.0, nan) is not a real position (y is NaN) within the display's point bounds (390.0 x 844.0)");
  // When both coordinates are bad, both are listed, x before y; the check does not stop at the
  // first.
  EXPECT_EQ(text({-inf, nan}),
            "Touch point (-inf, nan) is not a real position (x is infinite, y is NaN) within the display's point "
            "bounds (390.0 x 844.0)");
  // The far corner is still inside: the upper bounds are inclusive.
  EXPECT_EQ(text({390, 844}), "<no error>");
}

// Edges must turn the same way as unrotatedPoint, or an edge swipe would start on one side and
// claim another. Clockwise maps y to x', so the interface's top, y = 0, is the panel's left, x' =
// 0. Counterclockwise undoes that, and upside down equals two clockwise turns: top to left to
// bottom.
TEST(DisplayGeometry, EdgesFollowTheRotation) {
  using E = SimulatorHIDEdge;
  using R = SimulatorDisplayRotation;
  struct Case {
    E edge;
    E upright, clockwise, upsideDown, counterclockwise;
  };
  for (const auto& c : std::vector<Case>{{E::top, E::top, E::left, E::bottom, E::right},
                                         {E::left, E::left, E::bottom, E::right, E::top},
                                         {E::bottom, E::bottom, E::right, E::top, E::left},
                                         {E::right, E::right, E::top, E::left, E::bottom},
                                         {E::none, E::none, E::none, E::none, E::none}}) {
    // The 10 x 20 panel is arbitrary, since the result depends on the rotation and the edge alone.
    auto map = [&](R r) { return SimulatorDisplayGeometry{{0, 0, 10, 20}, 1, r}.unrotatedEdge(c.edge); };
    EXPECT_EQ(map(R::upright), c.upright);
    EXPECT_EQ(map(R::clockwise), c.clockwise);
    EXPECT_EQ(map(R::upsideDown), c.upsideDown);
    EXPECT_EQ(map(R::counterclockwise), c.counterclockwise);
  }
}

TEST(DisplayRecords, ConfigurationIgnoresNameAndPrimaryAndErrorsAreNotReady) {
  SimulatorDisplay a{"A", "Main", SimulatorDisplayActivity::active, true, true, {0, 0, 10, 20}, 2, {}};
  auto b = a;
  b.name = "Renamed";
  b.isPrimary = false;
  // Two notions of sameness: hasSameConfiguration skips the name and the primary flag, while ==
  // compares them. Using == to detect a changed display would react to a mere rename.
  EXPECT_TRUE(a.hasSameConfiguration(b));
  EXPECT_FALSE(a == b);
  // Both hold the same geometry, but legacy was made from the geometry alone and has no display
  // behind it. That difference is enough to make the configurations differ.
  SimulatorInteractionDisplay identified{a}, legacy{a.geometry()};
  EXPECT_FALSE(identified.hasSameConfiguration(legacy));
  EXPECT_EQ(displayRotation("rot270"), SimulatorDisplayRotation::counterclockwise);
  EXPECT_FALSE(displayRotation("rot45"));

  EXPECT_EQ(SimulatorDisplayError::screensNotReported(5).description(),
            "Simulator did not report its displays within 5.0 seconds");
  EXPECT_EQ(SimulatorDisplayError::ambiguousActiveDisplays({"A", "B"}).description(),
            "Simulator currently reports multiple active integrated displays: A, B");
  // A display change is classed as not ready, which callers can tell apart from a plain failure.
  EXPECT_EQ(SimulatorFailureKind::of(SimulatorDisplayError::changed()), SimulatorFailureKind::notReady());
}

// The order inside the braces matters: elements are evaluated left to right, so the name is built
// from version before version is moved from. The runtime supports just the "phone" device type.
SimulatorRuntimeIndex::Runtime runtime(std::string id, std::string version, std::string build, bool available = true) {
  return {std::move(id), "iOS " + version, std::move(version), std::move(build), available, {"phone"}};
}

// Versions compare number by number, so 17.10 beats 17.2, which a text comparison would reverse;
// the second case swaps the list to show that position does not matter. Equal versions fall back
// to the build, also by number: 21E219 beats 21E210, and 10A1 beats 9A1. An unavailable 18.0 loses
// to an available 17.0, and a selector can pick an older runtime.
TEST(RuntimeIndex, ResolvesTheNewestFittingRuntime) {
  SimulatorRuntimeIndex index;
  index.devices = {{"phone", "iPhone 15"}, {"pad", "iPad"}, {"twin", "Twin"}, {"twin2", "Twin"}};
  struct Case {
    std::vector<SimulatorRuntimeIndex::Runtime> runtimes;
    std::optional<SimulatorSelector> selector;
    std::string chosen;
  };
  std::vector<Case> cases{
      {{runtime("a", "17.10", "21A1"), runtime("b", "17.2", "21C62")}, std::nullopt, "a"},
      {{runtime("b", "17.2", "21C62"), runtime("a", "17.10", "21A1")}, std::nullopt, "a"},
      {{runtime("x", "17.4", "21E219"), runtime("y", "17.4", "21E210")}, std::nullopt, "x"},
      {{runtime("x", "17.4", "9A1"), runtime("y", "17.4", "10A1")}, std::nullopt, "y"},
      {{runtime("new", "18.0", "22A1", false), runtime("old", "17.0", "21A1")}, std::nullopt, "old"},
      {{runtime("a", "17.10", "21A1"), runtime("b", "17.2", "21C62")}, SimulatorSelector::name("iOS 17.2"), "b"},
  };
  for (const auto& c : cases) {
    index.runtimes = c.runtimes;
    auto match = index.resolve({SimulatorSelector::name("iPhone 15"), c.selector});
    // The match holds a position in index.runtimes, not a copy, so it is valid only while that
    // list stays unchanged.
    EXPECT_EQ(index.runtimes[match.runtime].identifier, c.chosen);
  }
}

TEST(RuntimeIndex, FailuresListWhatExists) {
  SimulatorRuntimeIndex index;
  index.devices = {{"phone", "iPhone 15"}, {"twin", "Twin"}, {"twin2", "Twin"}};
  // The sole runtime is unavailable, so no request in this test can succeed.
  index.runtimes = {runtime("new", "18.0", "22A1", false)};
  auto text = [&](SimulatorCreationRequest request) {
    try {
      index.resolve(request);
    } catch (const SimulatorConfigurationError& e) {
      return e.description();
    }
    return std::string("<no error>");
  };
  // Two device types share this name. The error lists both instead of taking the first, and a
  // request by identifier can settle it.
  EXPECT_EQ(text({SimulatorSelector::name("Twin"), std::nullopt}),
            "Matching Device Types is ambiguous: [Device(identifier: twin, name: Twin), Device(identifier: twin2, "
            "name: Twin)]");
  // rfind with position 0 finds the text only at the very start, so this is a prefix test; the
  // rest of the device list is not compared.
  EXPECT_EQ(
      text({SimulatorSelector::name("Nope"), std::nullopt})
          .rfind("Could not obtain matching DeviceTypes, no matches. Available Device Types [Device(identifier: phone",
                 0),
      0u);
  // The device type matches, so the failure comes from the runtime. Even an exact identifier does
  // not select an unavailable runtime, but the list still shows it with available: false, which
  // explains the refusal.
  EXPECT_EQ(text({SimulatorSelector::identifier("phone"), SimulatorSelector::identifier("new")}),
            "Could not obtain matching SimRuntime, no matches. Available Runtimes [Runtime(identifier: new, name: iOS "
            "18.0, version: 18.0, build: 22A1, available: false)]");
}

TEST(SimulatorConfigurationRecord, EqualityByIdentifiersOrNames) {
  using QZControlCore::DeviceType;
  using QZControlCore::OSVersion;
  auto os = OSVersion({"iOS 17.2"}, std::string("17.2"));
  SimulatorConfiguration withoutIds(DeviceType::generic("unknown"), os);
  SimulatorConfiguration same(DeviceType::generic("unknown"), os);
  // Adds a runtime identifier to otherwise equal values. A configuration with one does not equal a
  // configuration without, even though device and system match.
  SimulatorConfiguration withRuntime(DeviceType::generic("unknown"), os, std::nullopt, std::string("rt"));
  EXPECT_EQ(withoutIds, same);
  // Equal configurations must hash alike, so a field added to the hash must also take part in the
  // comparison.
  EXPECT_EQ(withoutIds.hash(), same.hash());
  EXPECT_FALSE(withoutIds == withRuntime);
  // Null for both arguments is allowed and gives placeholder values named unknown, so the
  // description still works.
  auto unknown = SimulatorConfiguration::of(nullptr, nullptr);
  EXPECT_EQ(unknown.device.model.rawValue, "unknown");
  EXPECT_EQ(unknown.device.family, QZControlCore::ProductFamily::unknown);
  EXPECT_EQ(unknown.description(), "Device 'unknown' | OS Version 'unknown'");
}

TEST(BootRecords, StatusNamesProgressAndDescriptions) {
  // A status without a name keeps its number in the text.
  EXPECT_EQ(statusName(7), "Unknown(7)");
  // The largest 32-bit unsigned value stands for the finished state, so statuses must not be
  // treated as a rising scale or stored in a signed type without care.
  EXPECT_EQ(statusName(4294967295u), "Finished");
  // Status 2 gives the name, 3 the elapsed seconds and 1 the migration time. The missing phase
  // prints as an empty pair of quotes and does not drop the field.
  simplat::SimDeviceBootInfo migrating({2, 3, std::nullopt, 1, false});
  EXPECT_EQ(progressDescription(migrating),
            "WaitingOnDataMigration | Elapsed 3.0 | Migration Phase '' | Migration Elapsed 1.0");
  EXPECT_EQ(SimulatorBootConfiguration::defaultConfiguration().description(), "Boot Environment {} | Options []");
  // Two options are set but the text names one entry, so the description does not list every
  // option that is set.
  SimulatorBootConfiguration both{{SimulatorBootOptions::tieToProcessLifecycle | SimulatorBootOptions::verifyUsable},
                                  {{"A", "1"}}};
  EXPECT_EQ(both.description(), "Boot Environment {A => 1} | Options [Direct Launch]");
}

TEST(SharedErrors, TextsKindsAndPolicies) {
  EXPECT_EQ(SimulatorStateError::notBooted("install", "Shutdown").description(),
            "Simulator must be booted to install, but it is in the Shutdown state");
  EXPECT_EQ(SimulatorStateError::unknownState("prepare for usage").description(),
            "Simulator is in an unknown state, cannot prepare for usage");
  EXPECT_EQ(WeakTargetError::simulator().description(), "Simulator deallocated");
  // A general system error has no special kind and falls into failed.
  EXPECT_EQ(SimulatorFailureKind::of(QZControlCore::PosixError(5)), SimulatorFailureKind::failed());
  EXPECT_EQ(SimulatorFailureKind::of(SimulatorDisplayInteractionError::unsupportedCapability("")),
            SimulatorFailureKind::failed());
  // The capability's name is carried over into the kind and takes part in the comparison.
  EXPECT_EQ(SimulatorFailureKind::of(SimulatorDisplayInteractionError::unsupportedCapability("x")),
            SimulatorFailureKind::unsupported("x"));
  EXPECT_TRUE(ExitCodePolicy::codes({0}).accepts(0));
  EXPECT_FALSE(ExitCodePolicy::codes({0}).accepts(1));
  // An empty set accepts no code, not even 0. Accepting everything has to be asked for with any(),
  // which also takes negative codes.
  EXPECT_FALSE(ExitCodePolicy::codes({}).accepts(0));
  EXPECT_TRUE(ExitCodePolicy::any().accepts(-1));
}

}  // namespace
}  // namespace QZSimulatorControl

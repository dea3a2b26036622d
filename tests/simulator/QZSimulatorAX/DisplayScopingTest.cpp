// Reads routed to a display: the accessibility display id looked up through
// the identity cache and the guest's inventory, the display-scoped raw read
// and its screen, and the failures of resolution and validation.
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeTransport.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorControl/display/DisplayCommands.hpp"
#include "QZSimulatorServices/bridge/AXBridgeDisplayInventory.hpp"

namespace QZSimulatorAX {
namespace {

using namespace QZSimulatorControl;
using QZControlCore::errorOf;
namespace Capability = QZSimulatorServices::AXBridgeDisplayCapability;

SimulatorDisplay display(const std::string& id, SimulatorDisplayActivity activity = SimulatorDisplayActivity::active,
                         SimulatorDisplayRotation rotation = SimulatorDisplayRotation::upright) {
  // The pixel size over the scale gives the sizes the read test expects: 1179 / 3 = 393 wide and
  // 2556 / 3 = 852 high.
  return {id, "Display " + id, activity, id == "A", true, {0, 0, 1179, 2556}, 3, rotation};
}

SimulatorDisplayReport report(std::vector<SimulatorDisplay> list) {
  return {SimulatorDisplayReport::Displays{std::move(list)}};
}

/// A display source answering from a script; the last report repeats.
class ScriptedDisplays final : public DisplayCommands {
 public:
  // Needs at least one report before report() is called, because front() of an empty deque is
  // undefined.
  std::deque<SimulatorDisplayReport> script;

  SimulatorDisplayReport report() override {
    auto next = script.front();
    // Keeping the last entry lets a script of one answer any number of reads, while a script of
    // two plays a single change.
    if (script.size() > 1) script.pop_front();
    return next;
  }
  std::vector<SimulatorTouchscreen> touchscreens() override { return {}; }
  DisplayIdentityCache& identities() override { return identities_; }
  DisplayTransitionSettling transitionSettling() const override { return {0.2, 0.01}; }
  DisplayConfigurationTracker& configurationTracker() override { return tracker_; }
  // Without a push stream, reports reach the code under test through report() and its script.
  std::shared_ptr<DisplayReportStream> reportPushes() override {
    throw SimulatorCoreDeviceError::unsupported("pushes");
  }
  QZControlCore::LoggerPtr logger() const override { return nullptr; }

 private:
  // Goes away with the source. The fixture makes a new source for each test, so no cached id
  // passes from one test to another.
  DisplayIdentityCache identities_;
  DisplayConfigurationTracker tracker_;
};

const auto inactive = SimulatorDisplayActivity::inactive;

class DisplayScoping : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedDisplays> displays = std::make_shared<ScriptedDisplays>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // The transport's answer reads this list at the time of a request, so assigning a new list
  // changes the next inventory.
  std::vector<BridgeAXDisplayInventory::Display> inventory{{"A", 7}, {"B", 8}};

  void SetUp() override {
    displays->script = {report({display("A"), display("B", inactive)})};
    transport->answer = [this](const BridgeAXRequest& request) {
      // With these flags a lookup may require scoped trees and scoped interactions, while
      // requiring scoped quiescence is refused.
      if (std::holds_alternative<BridgeAXRequests::Displays>(request.value))
        return BridgeAXAnswer{BridgeAXDisplayInventory{true, true, false, inventory}};
      return BridgeAXAnswer{fixture::response()};
    };
  }
  // Tree reads land in the same list of requests, so only those that ask for the displays are
  // counted.
  std::size_t inventoryRequests() const {
    return std::count_if(transport->requests.begin(), transport->requests.end(),
                         [](const auto& r) { return std::holds_alternative<BridgeAXRequests::Displays>(r.value); });
  }
  // Passes a freshly built, active and upright A instead of one taken from the script, so a test
  // can make the two disagree.
  std::uint32_t lookUp(std::uint32_t requiring) {
    return QZSimulatorServices::accessibilityID(*displays, display("A"), *transport, requiring, 1);
  }
  // Hands over the selection unresolved, together with the display source, so the automation
  // itself has to pick the display from the scripted reports.
  AXBridgeUIAutomation automation(QZControlCore::DisplaySelection selection) {
    return AXBridgeUIAutomation({transport,
                                 AXBridgePersistence::shared,
                                 BridgeAXFrontmostMethod::centerPoint,
                                 std::nullopt,
                                 {DisplayRouting::Unresolved{displays, selection}},
                                 nullptr,
                                 {},
                                 std::nullopt,
                                 {}});
  }
};

TEST_F(DisplayScoping, IdentitiesAreCachedPerRequiredCapabilities) {
  EXPECT_EQ(lookUp(Capability::scopedTrees), 7u);
  EXPECT_EQ(lookUp(Capability::scopedTrees), 7u);
  EXPECT_EQ(inventoryRequests(), 1u);
  lookUp(Capability::scopedTrees | Capability::scopedInteractions);
  EXPECT_EQ(inventoryRequests(), 2u);
  // Trees are part of what the previous lookup already checked, so the cache is enough and the
  // count stays at 2.
  lookUp(Capability::scopedTrees);
  EXPECT_EQ(inventoryRequests(), 2u);
  EXPECT_EQ(errorOf([&] { lookUp(Capability::scopedQuiescence); }),
            "Simulator does not support display-scoped quiescence in this guest");
  // The guest is asked before the lookup is refused, which makes this the third request.
  EXPECT_EQ(inventoryRequests(), 3u);
}

// A failed lookup must leave nothing in the cache. All three lookups go to the guest, one
// unlisted, one changed and one good, so the count ends at 3.
TEST_F(DisplayScoping, AnUnlistedOrChangedDisplayIsNotCached) {
  inventory = {{"B", 8}};
  EXPECT_EQ(errorOf([&] { lookUp(Capability::scopedTrees); }),
            "Display A has no unique accessibility and touchscreen mapping");
  inventory = {{"A", 7}};
  // The script now has A rotated while lookUp() still passes it upright, so the lookup refuses the
  // id even though the inventory lists A again.
  displays->script = {report(
      {display("A", SimulatorDisplayActivity::active, SimulatorDisplayRotation::clockwise), display("B", inactive)})};
  EXPECT_EQ(errorOf([&] { lookUp(Capability::scopedTrees); }), SimulatorDisplayError::changed().description());
  displays->script = {report({display("A"), display("B", inactive)})};
  EXPECT_EQ(lookUp(Capability::scopedTrees), 7u);
  EXPECT_EQ(inventoryRequests(), 3u);
}

TEST_F(DisplayScoping, ReadsNameTheSelectedDisplayAndReportItsScreen) {
  auto scoped = automation(QZControlCore::DisplaySelection::active());
  auto response = scoped.describe(AccessibilityElementQuery::frontmost(), {});
  // The inventory request goes out first, so the tree read is the last one recorded.
  auto read = std::get<BridgeAXRequests::ReadFrontmost>(transport->requests.back().value);
  EXPECT_EQ(read.displayID, 7u);
  // The centre of the screen in points: 393 / 2 = 196.5 and 852 / 2 = 426.
  EXPECT_EQ(std::pair(read.x, read.y), std::pair(196.5, 426.0));
  EXPECT_EQ(json(*response.screen).dump(),
            R"({"coordinate_space":"screen","display":{"rotation":0,"scale":3.0,"unique_id":"A"},"height":852.0,)"
            R"("width":393.0})");

  displays->script = {report({display("A")})};
  transport->requests.clear();
  automation(QZControlCore::DisplaySelection::active()).describe(AccessibilityElementQuery::frontmost(), {});
  // With a single display the read carries no display id, although the read above had just found 7
  // for A.
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_FALSE(std::get<BridgeAXRequests::ReadFrontmost>(transport->requests[0].value).displayID);
}

TEST_F(DisplayScoping, ResolutionAndValidationFailuresEndTheRead) {
  EXPECT_EQ(
      errorOf([&] {
        automation(QZControlCore::DisplaySelection::display("B")).describe(AccessibilityElementQuery::frontmost(), {});
      }),
      "Display B is not the active integrated display");
  // The id of A is cached now; the display changes between the read and
  // its validation.
  displays->script = {report({display("A"), display("B", inactive)}), report({display("A", inactive), display("B")})};
  transport->requests.clear();
  EXPECT_EQ(
      errorOf([&] {
        automation(QZControlCore::DisplaySelection::active()).describe(AccessibilityElementQuery::frontmost(), {});
      }),
      SimulatorDisplayError::changed().description());
  // The tree read did go out, and it is the only request because the id came from the cache. The
  // error is raised after the answer has arrived.
  EXPECT_EQ(transport->requests.size(), 1u);
}

}  // namespace
}  // namespace QZSimulatorAX

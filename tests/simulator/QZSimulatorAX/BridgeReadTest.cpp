// The bridge tree read against an in-process transport that answers from
// the fixture tree: the three documents under a filter and a match, the
// traversal choice and refusals, warnings, marker and point queries, frame
// lookups, refinement, profiles, write targets; and the answer decoding,
// display inventory, snapshot decoding and time-limited send of the bridge.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeTransport.hpp"
#include "FixtureTree.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/bridge/AXTreeRead.hpp"
#include "QZSimulatorAX/bridge/AXWriteTarget.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorServices/bridge/AXBridgeDisplayInventory.hpp"
#include "QZSimulatorServices/bridge/AXBridgeResponse.hpp"

namespace QZSimulatorAX {
namespace {

using namespace QZSimulatorBridgeProtocol;
using QZControlCore::errorOf;
using QZSimulatorServices::AXBridgeError;
using QZSimulatorServices::AXBridgeReply;
using K = AXKeys;

// Each test drives the automation and then inspects what the shared transport recorded and the
// logger heard. Member order matters: the default initializer of automation copies transport and
// logger, and members are initialized in declaration order, so both pointers must be declared
// above it.
class BridgeRead : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();
  // The automation shares its transport with the test, so replacing transport->answer or
  // transport->delay in mid-test changes what the next query sees without building a new
  // automation. The last, empty argument is where GuestFailuresBecomeAutomationErrors puts its
  // lookup of application names.
  AXBridgeUIAutomation automation{{transport,
                                   AXBridgePersistence::shared,
                                   BridgeAXFrontmostMethod::windowServer,
                                   std::nullopt,
                                   {DisplayRouting::Unrouted{}},
                                   logger,
                                   {},
                                   std::nullopt,
                                   {}}};

  std::string print(const AccessibilityElementQuery& query, const AccessibilityRequestOptions& options) {
    return automation.describe(query, options).formattedOutputJSON(options.format);
  }
  // Fits only after a frontmost query. With no request recorded, back() has nothing to refer to,
  // and std::get throws std::bad_variant_access when the last request was of another kind. The
  // result refers into the recorded requests, so do not hold it across another describe.
  const BridgeAXReadOptions& lastReadOptions() const {
    return std::get<BridgeAXRequests::ReadFrontmost>(transport->requests.back().value).options;
  }
};

// The match is a substring test that ignores case (the true argument), so "ok" finds both "OK" and
// "Book title", whose first word contains it. The filter then keeps both, since both are
// actionable.
AccessibilityRequestOptions narrowed(AccessibilityOutputFormat format) {
  AccessibilityRequestOptions o;
  o.format = format;
  o.keys = {K::label, K::uniqueID, K::type, K::frameDict, K::interactable};
  o.filter = AccessibilityElementFilter::interactable;
  o.match = AccessibilityMatch::make("ok", AXSearchableKey::label, true);
  return o;
}

TEST_F(BridgeRead, TheFixtureGivesTheThreeDocumentsUnderFilterAndMatch) {
  const std::string ok =
      R"("AXLabel":"OK","AXUniqueId":"ok","frame":{"height":44.0,"width":80.0,"x":20.0,"y":100.0},)"
      R"("interactable":{"at":{"x":60.0,"y":122.0},"status":"actionable"},"role":"Button","type":"Button")";
  const std::string title =
      R"("AXLabel":"Book title","AXUniqueId":null,"frame":{"height":20.0,"width":200.0,"x":10.0,"y":210.0},)"
      R"("interactable":{"at":{"x":110.0,"y":220.0},"status":"actionable"},"role":"StaticText","type":"StaticText")";
  // The default format is a flat list without children and is compared as text, so key order
  // counts here. K::type alone yields both role and type.
  EXPECT_EQ(print(AccessibilityElementQuery::frontmost(), narrowed(AccessibilityOutputFormat::defaultFormat)),
            R"({"elements":[{)" + ok + "},{" + title + "}]}");
  // The nested format adds a children array to each element, empty here because neither match has
  // a matching descendant. Both sides are parsed first, so this comparison ignores key order.
  EXPECT_EQ(
      nlohmann::json::parse(print(AccessibilityElementQuery::frontmost(), narrowed(AccessibilityOutputFormat::nested))),
      nlohmann::json::parse(R"({"elements":[{)" + ok + R"(,"children":[]},{)" + title + R"(,"children":[]}]})"));

  auto complete = nlohmann::json::parse(
      print(AccessibilityElementQuery::frontmost(), narrowed(AccessibilityOutputFormat::complete)));
  // The complete format uses its own key names, identifier and label, in place of AXUniqueId and
  // AXLabel. Parsing into nlohmann::json sorts the keys, so these dumps are alphabetical whatever
  // order the document was written in.
  EXPECT_EQ(complete["elements"].dump(),
            R"([{"children":[],"frame":{"height":44.0,"width":80.0,"x":20.0,"y":100.0},"identifier":"ok",)"
            R"("interactable":{"at":{"x":60.0,"y":122.0},"status":"actionable"},"label":"OK","type":"Button"},)"
            R"({"children":[],"frame":{"height":20.0,"width":200.0,"x":10.0,"y":210.0},"identifier":null,)"
            R"("interactable":{"at":{"x":110.0,"y":220.0},"status":"actionable"},"label":"Book title",)"
            R"("type":"StaticText"}])");
  // The walk still counts all 7 elements of the tree although just 2 are reported, so narrowing
  // happens after the read and does not shrink it.
  EXPECT_EQ(
      complete["narrowing"].dump(),
      R"({"filter":"interactable","ignore_case":true,"match":"ok","match_key":"AXLabel","matched":2,"walked":7})");
  // With no blocked element the ratio would be 0 / 0, so it is null. The whole-tree test below has
  // blocked elements and gets 0.0.
  EXPECT_EQ(complete["interaction"].dump(), R"({"actionable":2,"blocked":0,"unexplained":0,"unexplained_ratio":null})");
  EXPECT_EQ(complete["frames"].dump(), R"({"framed":2,"total":2,"zero_frame":0})");
  // The screen size is that of the root element's frame, not of the default screen behind the
  // anchor point checked further down.
  EXPECT_EQ(complete["screen"].dump(), R"({"coordinate_space":"screen","height":844.0,"width":390.0})");
  EXPECT_EQ(complete["target"]["kind"], "frontmost");
  EXPECT_EQ(complete["backend"], "axbridge-persistent");
  EXPECT_EQ(complete["automation"].dump(), R"({"asserted":false,"enabled":true})");
  EXPECT_FALSE(complete.contains("client"));

  // The frontmost read was bounded and anchored at the default screen's centre.
  auto read = std::get<BridgeAXRequests::ReadFrontmost>(transport->requests.back().value);
  // The anchor is chosen before any tree is known, so it cannot use the root frame: the centre of
  // 390 x 844 would be (195, 422), while (207, 448) is the centre of 414 x 896.
  EXPECT_EQ(std::pair(read.x, read.y), std::pair(207.0, 448.0));
  EXPECT_EQ(read.method, BridgeAXFrontmostMethod::windowServer);
  EXPECT_EQ(std::pair(read.options.maxDepth, read.options.maxNodes), std::pair(std::int64_t{50}, std::int64_t{3000}));
  EXPECT_EQ(read.options.traversal, BridgeAXTraversal::viewHierarchy);
  // Seven base attributes, children, and the four that interactable needs make 7 + 1 + 4 = 12.
  // BridgeFetchList spells out the same list for the same kind of plan.
  EXPECT_EQ(read.options.attributes->size(), 12u) << "the default list without traits, and the four interactable";
  EXPECT_TRUE(logger->contains("Requesting reachability (interactable / occluded_by) across a whole tree"));
}

// Reads with no filter or match, so that the blocked elements stay in the document along with the
// reasons worked out for them.
TEST_F(BridgeRead, CoverageAndOcclusionOfTheWholeTree) {
  AccessibilityRequestOptions o;
  o.format = AccessibilityOutputFormat::complete;
  o.keys = {K::label, K::occludedBy};
  o.collectFrameCoverage = true;
  auto response = automation.describe(AccessibilityElementQuery::application(fixture::pid), o);
  auto doc = json(response.document());
  // The occludedBy key is what makes the request ask the guest to explain unreachable elements;
  // without those explanations no handled_by reason could be given below.
  EXPECT_TRUE(std::get<BridgeAXRequests::Read>(transport->requests.back().value).options.explainUnreachable);
  // 39 x 85 cells; nothing is filtered, so reported and walked agree. The
  // root is an Application and not painted; the button covers 9 x 5 cells,
  // the group 39 x 31 (the label and the clipped button lie inside it), the
  // field 38 x 5.
  auto& coverage = doc["coverage"];
  EXPECT_EQ(coverage["frame"], coverage["walked"]);
  double cells = 39.0 * 85.0;
  // The counts fit cells of 10 points, with 844 / 10 rounded up to 85 rows. The button spans x 20
  // to 100 and y 100 to 144, and the cell its right edge touches counts too, giving 9 columns and
  // 5 rows. The union is 1209 + 45 + 190 = 1444 of 3315 cells, about 0.436.
  double group = 39 * 31, button = 9 * 5, field = 38 * 5;
  EXPECT_DOUBLE_EQ(coverage["walked"].get<double>(), (group + button + field) / cells);
  const auto& elements = doc["elements"][0]["children"];
  // The hidden group is handled by its own label; the button off the edge
  // is clipped; the zero-size image stays unexplained.
  EXPECT_EQ(elements[1]["interactable"]["reasons"].dump(),
            R"([{"by":{"frame":{"height":20.0,"width":200.0,"x":10.0,"y":210.0},"identifier":null,)"
            R"("label":"Book title","pid":4242,"type":"StaticText"},"kind":"handled_by"}])");
  EXPECT_EQ(elements[1]["children"][1]["interactable"]["reasons"].dump(),
            R"([{"kind":"clipped_by_screen"},{"kind":"not_hittable"}])");
  EXPECT_EQ(elements[2]["interactable"]["reasons"].dump(), R"([{"kind":"zero_size"},{"kind":"not_hittable"}])");
  // The 4 actionable and 3 blocked elements add up to the 7 walked. Each blocked one has a reason
  // other than a lone not_hittable, so the unexplained share is 0 / 3 = 0.0 rather than null.
  EXPECT_EQ(doc["interaction"].dump(), R"({"actionable":4,"blocked":3,"unexplained":0,"unexplained_ratio":0.0})");
}

// One options object is changed step by step, so each expectation depends on the settings left by
// the steps before it. Reordering the steps changes which traversal is chosen or which refusal is
// raised.
TEST_F(BridgeRead, TraversalChoiceAndRefusalsBeforeAnyRequest) {
  AccessibilityRequestOptions o;
  o.keys = {K::label, K::frame, K::traits};
  automation.describe(AccessibilityElementQuery::frontmost(), o);
  // Label, frame and traits can all come from one fetch, so the cheapest traversal is picked.
  // Adding interactable moves the choice to the view hierarchy, and adding a client type moves it
  // on to semantic.
  EXPECT_EQ(lastReadOptions().traversal, BridgeAXTraversal::singleFetch);
  EXPECT_FALSE(lastReadOptions().attributes) << "the guest's default list";
  o.keys.insert(K::interactable);
  automation.describe(AccessibilityElementQuery::frontmost(), o);
  EXPECT_EQ(lastReadOptions().traversal, BridgeAXTraversal::viewHierarchy);
  o.clientType = BridgeAXClientType::xctest;
  auto response = automation.describe(AccessibilityElementQuery::frontmost(), o);
  EXPECT_EQ(lastReadOptions().traversal, BridgeAXTraversal::semantic);
  EXPECT_EQ(lastReadOptions().clientType, BridgeAXClientType::xctest);
  EXPECT_EQ(response.client->clientType, BridgeAXClientType::xctest);

  // The count is taken before the refusals and compared after them, which shows that both are
  // raised before anything reaches the transport.
  auto sent = transport->requests.size();
  o.traversalStrategy = AXTraversalStrategy::viewHierarchy;
  EXPECT_EQ(errorOf([&] { automation.describe(AccessibilityElementQuery::frontmost(), o); }),
            "a client applies only to the semantic traversal: the view-hierarchy traversal reads XCTest's attributes "
            "and makes no translator request; drop --traversal to let the backend choose, or name semantic");
  // The client type has to go before the next check. Otherwise two settings would conflict with
  // the named traversal, and the error would no longer be sure to be about interactable.
  o.clientType.reset();
  o.traversalStrategy = AXTraversalStrategy::singleFetch;
  EXPECT_EQ(errorOf([&] { automation.describe(AccessibilityElementQuery::frontmost(), o); }),
            "the single-fetch traversal cannot read interactable; drop --traversal to let the backend choose, or "
            "name view-hierarchy");
  EXPECT_EQ(transport->requests.size(), sent);

  // A marker read is not refused; it warns about reachability instead.
  automation.describe(AccessibilityElementQuery::marker("OK", AXSearchableKey::label), o);
  EXPECT_EQ(transport->requests.size(), sent + 1);
  EXPECT_TRUE(logger->contains("Requesting reachability"));

  AccessibilityRequestOptions semantic;
  semantic.format = AccessibilityOutputFormat::complete;
  semantic.keys = {K::role};
  semantic.traversalStrategy = AXTraversalStrategy::semantic;
  // Asking for the role needs the element type, which the semantic traversal cannot fetch for
  // every element. The read goes ahead with a warning, because a missing value is then ambiguous.
  automation.describe(AccessibilityElementQuery::frontmost(), semantic);
  EXPECT_TRUE(
      logger->contains("The semantic traversal cannot fetch type for every element; a missing value may "
                       "mean the attribute was unfetchable, not unset"));
}

// The lists are compared as vectors, so the order of the attributes is part of the expectation:
// base, then traits if planned, then children, then the interactable names.
TEST(BridgeFetchList, TraitsOnlyWhenPlannedAndTheInteractableNamesForHittability) {
  using N = BridgeAXWire::Node;
  const std::vector<N> base{N::elementType, N::elementBaseType, N::label,         N::value,
                            N::identifier,  N::frame,           N::automationType};
  // Takes the first list by value and extends the copy, so base stays unchanged for every case and
  // calls can be nested.
  auto with = [](std::vector<N> nodes, std::vector<N> more) {
    nodes.insert(nodes.end(), more.begin(), more.end());
    return nodes;
  };
  auto interactable = BridgeAXWire::interactableAttributes();
  struct Case {
    AXKeySet keys;
    std::optional<std::vector<N>> list;
  };
  // No list at all means the guest's own default, which already includes traits, so label with
  // traits needs none. Leaving traits out calls for an explicit list that omits them. With
  // interactable the list is explicit either way, and xcTraits appears only when traits was asked
  // for.
  const Case cases[] = {
      {{K::label, K::traits}, std::nullopt},
      {{K::label}, with(base, {N::children})},
      {{K::label, K::traits, K::interactable}, with(with(base, {N::xcTraits, N::children}), interactable)},
      {{K::label, K::interactable}, with(with(base, {N::children}), interactable)},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchList(AXReadPlan::forKeys(c.keys, std::nullopt)), c.list);
}

TEST_F(BridgeRead, TruncatedReadsWarnAndStillAnswer) {
  transport->answer = [](const BridgeAXRequest&) {
    auto r = fixture::response();
    r.truncated = true;
    return BridgeAXAnswer{r};
  };
  // A truncated tree is still an answer: describe returns it with the flag set instead of
  // throwing, and the log names both bounds that the request carried.
  auto response = automation.describe(AccessibilityElementQuery::frontmost(), {});
  EXPECT_TRUE(response.truncated);
  EXPECT_TRUE(logger->contains(
      "axbridge read hit the bound (maxDepth 50, maxNodes 3000); the returned tree is truncated and incomplete."));
  // The fixture tree has 7 elements, too few for the missing-frame warning, which the next test
  // shows starting at 20.
  EXPECT_FALSE(logger->contains("elements with no frame"));
}

// The warning needs both a large enough tree and a large enough share. 5 of 20 is exactly a
// quarter and warns, 4 of 20 is 20 percent and does not, and 18 of 19 stays silent because the
// tree is one element too small.
TEST_F(BridgeRead, MostlyUnframedTreesWarnFromAQuarter) {
  auto withUnframed = [&](int total, int unframed) {
    // Captures by value because the answer stays stored in the transport after withUnframed has
    // returned, when references to total and unframed would dangle.
    transport->answer = [=](const BridgeAXRequest&) {
      auto r = fixture::response();
      r.tree.children = std::vector<BridgeAXNode>{};
      // Starts at 1 because the root is one of the total. The root keeps its frame, so unframed
      // must be below total: with 20 and 5, there are 19 children and the first 5 lose theirs.
      for (int i = 1; i < total; ++i) {
        auto child = fixture::node(48, "t", {0, 0, 10, 10}, std::nullopt);
        if (i <= unframed) child.frame.reset();
        r.tree.children->push_back(child);
      }
      return BridgeAXAnswer{r};
    };
    // Each call gets its own logger. The recorder keeps earlier messages, so with a shared one the
    // warning from the first call would make the two calls that expect silence fail.
    auto fresh = std::make_shared<QZControlCore::RecordingLogger>();
    AXBridgeUIAutomation reader({transport,
                                 AXBridgePersistence::shared,
                                 BridgeAXFrontmostMethod::windowServer,
                                 std::nullopt,
                                 {DisplayRouting::Unrouted{}},
                                 fresh,
                                 {},
                                 std::nullopt,
                                 {}});
    AccessibilityRequestOptions o;
    o.keys = {K::frameDict};
    reader.describe(AccessibilityElementQuery::frontmost(), o);
    // The lambda returns only whether some warning appeared, so the check of its exact counts is
    // passed out as a note in the fixture's logger.
    if (fresh->contains("axbridge read reported 5 of 20 elements with no frame. Most elements"))
      logger->log("saw the 5 of 20 warning");
    return fresh->contains("elements with no frame");
  };
  EXPECT_TRUE(withUnframed(20, 5));
  EXPECT_TRUE(logger->contains("saw the 5 of 20 warning"));
  EXPECT_FALSE(withUnframed(20, 4));
  EXPECT_FALSE(withUnframed(19, 18));
}

TEST_F(BridgeRead, MarkerAndPointQueries) {
  AccessibilityRequestOptions o;
  o.keys = {K::label};
  o.format = AccessibilityOutputFormat::nested;
  // A marker matches by containment, so "Book" finds "Book title". The result is a single object
  // under elements, not an array as for a whole tree, and only the nested format gives it
  // children.
  auto marker = automation.describe(AccessibilityElementQuery::marker("Book", AXSearchableKey::label), o);
  EXPECT_EQ(marker.formattedOutputJSON(o.format), R"({"elements":{"AXLabel":"Book title","children":[]}})");
  EXPECT_FALSE(marker.profilingData);
  // The screen is known even though only one element is returned, because the marker search reads
  // the tree and its root carries the size.
  EXPECT_EQ(marker.screen->width, 390);
  o.format = AccessibilityOutputFormat::defaultFormat;
  EXPECT_EQ(automation.describe(AccessibilityElementQuery::marker("Book", AXSearchableKey::label), o)
                .formattedOutputJSON(o.format),
            R"({"elements":{"AXLabel":"Book title"}})");
  EXPECT_EQ(
      errorOf([&] { automation.describe(AccessibilityElementQuery::marker("nope", AXSearchableKey::uniqueID), o); }),
      "The axbridge backend found no element whose AXUniqueId contains \"nope\"");

  // The std::get doubles as a check: a point query must send a hit test, and any other request
  // would throw here. Points right of x = 300 hit nothing, so (60, 122) finds the OK button and
  // (350, 1) reaches the error path.
  transport->answer = [](const BridgeAXRequest& request) {
    auto hit = std::get<BridgeAXRequests::HitTest>(request.value);
    if (hit.x > 300) return BridgeAXAnswer{BridgeAXHitTestResponse{BridgeAXHitTestResponse::Empty{}}};
    return BridgeAXAnswer{
        BridgeAXHitTestResponse{BridgeAXHitTestResponse::Element{fixture::tree().children->at(0), 7}}};
  };
  auto point = automation.describe(AccessibilityElementQuery::point(60, 122), o);
  EXPECT_EQ(point.formattedOutputJSON(o.format), R"({"elements":{"AXLabel":"OK"}})");
  EXPECT_EQ(point.target->kind, AccessibilityTargetDescriptor::Kind::point);
  EXPECT_EQ(errorOf([&] { automation.describe(AccessibilityElementQuery::point(350, 1), o); }),
            "The axbridge backend found no element at (350.0, 1.0)");
}

TEST_F(BridgeRead, FrameLookups) {
  EXPECT_EQ(automation.frame(AccessibilityElementQuery::marker("OK", AXSearchableKey::label)),
            (AXRect{20, 100, 80, 44}));
  // For a whole-tree query the frame is that of the root element.
  EXPECT_EQ(automation.frame(AccessibilityElementQuery::frontmost()), (AXRect{0, 0, 390, 844}));
  transport->answer = [](const BridgeAXRequest&) {
    auto r = fixture::response();
    // Removing only the height is enough to lose the frame. A missing side decodes to infinity, as
    // the snapshot tests show, and such a rectangle is reported as no frame instead of being
    // handed back.
    r.tree.frame->height.reset();
    return BridgeAXAnswer{r};
  };
  EXPECT_EQ(errorOf([&] { automation.frame(AccessibilityElementQuery::application(3)); }),
            "The axbridge backend read the application with pid 3, but the result had no frame");
}

TEST_F(BridgeRead, GuestFailuresBecomeAutomationErrors) {
  transport->answer = [](const BridgeAXRequest&) {
    return BridgeAXAnswer{failureOf(BridgeAXWire::ErrorKind::applicationNotResponding, std::nullopt)};
  };
  // The last argument now maps application names to pids. It is searched in reverse, from pid 31
  // to its name, to end the message with a name the user can recognize.
  automation = AXBridgeUIAutomation({transport,
                                     AXBridgePersistence::oneShot,
                                     BridgeAXFrontmostMethod::centerPoint,
                                     std::nullopt,
                                     {DisplayRouting::Unrouted{}},
                                     logger,
                                     {},
                                     std::nullopt,
                                     [] {
                                       return std::map<std::string, std::int32_t>{{"com.example.Demo", 31}};
                                     }});
  EXPECT_EQ(errorOf([&] { automation.describe(AccessibilityElementQuery::application(31), {}); }),
            "The application with pid 31 did not respond to an accessibility request before it timed out. Pid 31 is "
            "com.example.Demo.");
  transport->answer = [](const BridgeAXRequest&) {
    auto r = fixture::response();
    // A pid of 0 means the guest did not resolve the frontmost application. The answer is rejected
    // even though its tree is complete.
    r.pid = 0;
    return BridgeAXAnswer{r};
  };
  EXPECT_EQ(errorOf([&] { automation.describe(AccessibilityElementQuery::frontmost(), {}); }),
            "The axbridge guest failed: fused frontmost describe response without a resolved pid");
  // The guest now takes 2 s against a limit of 0.5 s. The stored answer still has pid 0, so if the
  // limit were not applied, the error would be the unresolved-pid one and the check below would
  // fail.
  transport->delay = std::chrono::milliseconds(2000);
  AccessibilityRequestOptions quick;
  quick.timing = QZSimulatorControl::SimulatorAccessibilityTiming{5, 0.5};
  auto message = errorOf([&] { automation.describe(AccessibilityElementQuery::frontmost(), quick); });
  // Only the start of the text is compared because the measured time varies. The closing "0."
  // still shows that the wait ended within the first second, not after the guest's full 2 s.
  EXPECT_TRUE(
      message.starts_with("The simulator's accessibility service did not answer within the query's 0.5s "
                          "timeout, 0."))
      << message;
}

// The profile is computed from the read's timings alone, so an automation built from empty
// settings is enough. A read without timings has no profile.
TEST(BridgeProfile, PhasesOfARead) {
  AXBridgeUIAutomation automation({});
  AXTreeRead read;
  EXPECT_FALSE(automation.profile(read, 3, 0.1, BridgeAXTraversal::viewHierarchy));
  read.timings = AXReadTimings{0.5, 0.02, 0.3, 12, 900};
  // Acquiring is what remains of the request time after the traversal, 0.5 - 0.3 = 0.2. The total
  // is 0.5 + 0.02 + 0.1 = 0.62; the traversal is already inside the 0.5 and is not added again.
  auto p = std::get<AXBridgeProfile>(automation.profile(read, 3, 0.1, BridgeAXTraversal::singleFetch)->value);
  EXPECT_DOUBLE_EQ(p.acquireDuration, 0.2);
  EXPECT_DOUBLE_EQ(p.readDuration, 0.3);
  EXPECT_DOUBLE_EQ(p.totalDuration, 0.62);
  EXPECT_EQ(p.machRoundTrips, 12);
  EXPECT_EQ(p.responseBytes, 900);
  // A traversal reported as longer than the whole request would leave 0.5 - 0.7 = -0.2, so the
  // acquire time is held at exactly 0.
  read.timings->traverse = 0.7;
  p = std::get<AXBridgeProfile>(automation.profile(read, 3, 0.1, BridgeAXTraversal::singleFetch)->value);
  EXPECT_EQ(p.acquireDuration, 0);
}

// Type, label and identifier stay unset, so two elements built with the same frame have the same
// identity. The occlusion test relies on that for its self-explaining element. The order of the
// reasons is kept.
AccessibilityDocumentElement blocked(std::vector<AccessibilityInteractable::Reason> reasons, AccessibilityFrame frame) {
  AccessibilityDocumentElement e;
  e.frame = tri(std::optional(frame));
  e.interactable = tri(std::optional(AccessibilityInteractable::blocked(std::move(reasons))));
  return e;
}

TEST(Refinement, ScreenClippingRules) {
  using R = AccessibilityInteractable::Reason;
  auto screen = AccessibilityScreenInfo::make(390, 844);
  auto kinds = [&](const AccessibilityDocumentElement& e) {
    return json(AXScreenBoundsClassifier::notingScreenClipping(e, screen)).at("interactable").dump();
  };
  // The right edge is 380 + 20 = 400, beyond 390. In the next check it is 370 + 20 = 390, which
  // only touches the screen edge and does not count as clipped.
  EXPECT_EQ(kinds(blocked({R::of(R::Kind::notHittable)}, AccessibilityFrame::make(380, 10, 20, 20))),
            R"({"reasons":[{"kind":"clipped_by_screen"},{"kind":"not_hittable"}],"status":"blocked"})");
  EXPECT_EQ(kinds(blocked({R::of(R::Kind::notHittable)}, AccessibilityFrame::make(370, 10, 20, 20))),
            R"({"reasons":[{"kind":"not_hittable"}],"status":"blocked"})");
  // One point over the left edge is enough, although the element's centre at x = 1.5 is on screen:
  // the edges decide, not the centre. The new reason goes directly before not_hittable and after
  // disabled.
  EXPECT_EQ(
      kinds(blocked({R::of(R::Kind::disabled), R::of(R::Kind::notHittable)}, AccessibilityFrame::make(-1, 0, 5, 5))),
      R"({"reasons":[{"kind":"disabled"},{"kind":"clipped_by_screen"},{"kind":"not_hittable"}],"status":"blocked"})");
  // A clipping reason that is already present is not added a second time.
  EXPECT_EQ(kinds(blocked({R::of(R::Kind::clippedByScreen)}, AccessibilityFrame::make(-1, 0, 5, 5))),
            R"({"reasons":[{"kind":"clipped_by_screen"}],"status":"blocked"})");
  // This frame also runs past the edge, but an actionable element is left as it is: clipping
  // explains a block and does not create one.
  auto actionable = blocked({}, AccessibilityFrame::make(380, 10, 20, 20));
  actionable.interactable = tri(std::optional(AccessibilityInteractable::actionable({1, 1})));
  EXPECT_EQ(kinds(actionable), R"({"at":{"x":1.0,"y":1.0},"status":"actionable"})");
}

TEST(Refinement, OcclusionNeedsTheKeyAndAnExplainingElement) {
  using R = AccessibilityInteractable::Reason;
  AXBridgeUIAutomation reader({});
  auto child = blocked({R::of(R::Kind::disabled), R::of(R::Kind::notHittable)}, AccessibilityFrame::make(0, 0, 5, 5));
  // The frame differs from the parent's by 0.004 on purpose. Identities round to hundredths, so
  // 10.004 and 10 are still taken for the same element.
  child.explainedBy =
      AccessibilityElementRef{"Group", std::nullopt, "Parent", AccessibilityFrame::make(10.004, 0, 50, 50), 1};
  AccessibilityDocumentElement parent;
  parent.type = tri<std::string>("Group");
  parent.label = tri<std::string>("Parent");
  parent.frame = tri(std::optional(AccessibilityFrame::make(10, 0, 50, 50)));
  parent.children = std::vector{child};
  // Its explaining element matches no ancestor, so it is reported as occluded.
  AccessibilityDocumentElement elsewhere = child;
  elsewhere.explainedBy->label = "Other";
  AccessibilityDocumentElement self = child;
  // Describes the element itself, with no type or label and the same frame. An element is not its
  // own ancestor, so this too gives occluded and not handled_by.
  self.explainedBy =
      AccessibilityElementRef{std::nullopt, std::nullopt, std::nullopt, AccessibilityFrame::make(0, 0, 5, 5), 1};

  AccessibilityRequestOptions plain;
  // Without the occludedBy key the tree comes back unchanged, even though the explanation is there
  // to be used.
  EXPECT_EQ(reader.refiningInteractable({parent}, std::nullopt, plain), std::vector{parent});
  AccessibilityRequestOptions occluded;
  occluded.keys = {K::occludedBy};
  auto reasons = [&](const AccessibilityDocumentElement& e) {
    std::vector<std::string> out;
    for (const auto& r : (*e.interactable)->blockedValue()->reasons) out.push_back(r.kindText());
    return out;
  };
  auto refined = reader.refiningInteractable({parent, elsewhere, self}, std::nullopt, occluded);
  // The explanation replaces not_hittable and leaves other reasons, here disabled, in place. An
  // explaining ancestor gives handled_by; without an explanation, as in the last check,
  // not_hittable remains.
  EXPECT_EQ(reasons(refined[0].children->at(0)), (std::vector<std::string>{"disabled", "handled_by"}));
  EXPECT_EQ(reasons(refined[1]), (std::vector<std::string>{"disabled", "occluded"}));
  EXPECT_EQ(reasons(refined[2]), (std::vector<std::string>{"disabled", "occluded"}));
  auto unexplained = child;
  unexplained.explainedBy.reset();
  EXPECT_EQ(reasons(reader.refiningInteractable({unexplained}, std::nullopt, occluded)[0]),
            (std::vector<std::string>{"disabled", "not_hittable"}));
}

TEST_F(BridgeRead, WriteTargets) {
  auto target =
      AXWriteTargets::writeTarget(automation, AccessibilityElementQuery::point(10, 20), "A tap", std::nullopt);
  // A point is used as given, with no pid or assertion, and nothing is asked of the guest. A
  // whole-tree query is refused because it names no single place to write to.
  EXPECT_EQ(target, (AXWriteTarget{10, 20, std::nullopt, std::nullopt}));
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_EQ(errorOf([&] {
              AXWriteTargets::writeTarget(automation, AccessibilityElementQuery::frontmost(), "A drag endpoint",
                                          std::nullopt);
            }),
            "A drag endpoint requires a point or marker target, not a whole-tree query");

  auto byID = AXWriteTargets::writeTarget(
      automation, AccessibilityElementQuery::marker("ok", AXSearchableKey::uniqueID), "A tap", std::nullopt);
  // The target is the centre of the button's frame: 20 + 80 / 2 = 60 and 100 + 44 / 2 = 122.
  // Unlike a point, a marker also yields the pid and an assertion on the attribute it was found
  // by.
  EXPECT_EQ(byID, (AXWriteTarget{60, 122, fixture::pid, BridgeAXWriteAssertion{BridgeAXWire::Node::identifier, "ok"}}));
  // Finding uses containment, but a tap assertion requires equality including case, so "demo" does
  // not accept "Demo" and the tap is refused before any write.
  EXPECT_EQ(errorOf([&] {
              AXWriteTargets::writeTarget(automation, AccessibilityElementQuery::marker("Demo", AXSearchableKey::label),
                                          "A tap", TapAssertion{AXSearchableKey::label, "demo"});
            }),
            "The axbridge backend expected AXLabel to equal \"demo\" before tapping, but it was \"Demo\"");
  EXPECT_EQ(errorOf([&] {
              AXWriteTargets::writeTarget(automation, AccessibilityElementQuery::marker("nope", AXSearchableKey::label),
                                          "A tap", std::nullopt);
            }),
            "The axbridge backend found no element whose AXLabel contains \"nope\"");
  transport->answer = [](const BridgeAXRequest&) {
    auto r = fixture::response();
    // An element without height has no area to tap. It is matched but turned down, with a text
    // that differs from the one for finding nothing.
    r.tree.children->at(0).frame->height = 0;
    return BridgeAXAnswer{r};
  };
  EXPECT_EQ(errorOf([&] {
              AXWriteTargets::writeTarget(automation, AccessibilityElementQuery::marker("OK", AXSearchableKey::label),
                                          "A tap", std::nullopt);
            }),
            "The axbridge backend matched an element whose AXLabel contains \"OK\", but it is off-screen");
  auto backend = automation.backend();
  EXPECT_EQ(
      AXWriteTargets::emptyWriteTargetError(backend, AccessibilityElementQuery::marker("x", AXSearchableKey::help), 1,
                                            2)
          .description(),
      "The axbridge backend found an element whose help contains \"x\", but it moved before the write, so nothing "
      "was written");
}

TEST(BridgeAnswers, FailuresMismatchesAndTheirTexts) {
  using QZSimulatorServices::AXBridgeResponse::decode;
  using EK = BridgeAXWire::ErrorKind;
  auto failure = [](std::optional<EK> kind, std::optional<std::string> message = std::nullopt) {
    return BridgeAXAnswer{failureOf(kind, std::move(message))};
  };
  struct Case {
    BridgeAXAnswer answer;
    std::optional<std::int32_t> pid;
    std::optional<BridgeAXFrontmostMethod> method;
    std::string text;
  };
  // The pid and method passed to decode choose the wording. An unavailable application is named by
  // its pid or, lacking one, by the point. An unresolved frontmost application names the strategy
  // only if a method was given. The context "pid 1" appears in none of these texts.
  const Case cases[] = {
      {failure(EK::applicationUnavailable), 412, std::nullopt,
       "The axbridge guest found no readable application with pid 412"},
      {failure(EK::applicationUnavailable), std::nullopt, BridgeAXFrontmostMethod::centerPoint,
       "The axbridge guest found no readable application at that point"},
      {failure(EK::frontmostUnresolved, "no window"), std::nullopt, BridgeAXFrontmostMethod::windowServer,
       "axbridge could not resolve the frontmost application using the window-server strategy: no window"},
      {failure(EK::frontmostUnresolved, "no window"), std::nullopt, std::nullopt,
       "The axbridge guest failed: no window"},
      {failure(EK::runtimeFailed, "boom"), 7, std::nullopt, "The axbridge guest failed: pid 7: boom"},
      {failure(EK::runtimeFailed, "boom"), std::nullopt, std::nullopt, "The axbridge guest failed: boom"},
      {failure(std::nullopt), std::nullopt, std::nullopt,
       "The axbridge guest failed: the guest reported a failure with no message"},
      {failure(EK::assertionFailed, "label changed"), 3, std::nullopt,
       "The axbridge guest refused the write: label changed"},
      {failure(EK::readerUnavailable, "no AXRuntime"), 3, std::nullopt,
       "The axbridge guest reader could not bind the simulator's accessibility runtime: no AXRuntime"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { decode<BridgeAXTreeResponse>(c.answer, "pid 1", c.pid, c.method); }), c.text);

  // A valid answer of the wrong kind is an error too. This is where the context argument shows up,
  // together with both type names.
  BridgeAXAnswer written{BridgeAXWriteResponse{BridgeAXWriteResponse::Written{1}}};
  EXPECT_EQ(errorOf([&] { decode<BridgeAXTreeResponse>(written, "hit-test"); }),
            "The axbridge guest failed: hit-test: the guest answered with BridgeAXWriteResponse where "
            "BridgeAXTreeResponse was expected");
  EXPECT_TRUE(errorOf([&] {
                QZSimulatorServices::AXDeviceSettingResponse::from(BridgeAXAnswer{BridgeAXDisplayInventory{}});
              }).starts_with("The axbridge guest failed: device setting: the guest answered with "));
  // A signal takes precedence over the exit code: with signal 9 the code 1 is not mentioned, and
  // only signal 0 brings the code into the text.
  EXPECT_EQ(AXBridgeError::guestDiedBeforeBinding(5, 9, 1, "/s").description(),
            "The axbridge guest (pid 5) was killed by signal 9 before binding its serve socket at /s");
  EXPECT_EQ(AXBridgeError::guestDiedBeforeBinding(5, 0, 1, "/s").description(),
            "The axbridge guest (pid 5) exited with code 1 before binding its serve socket at /s");
  // The length is counted in bytes, as the socket limit is: the accented letter takes 2 bytes in
  // UTF-8, so 100 characters give 2 + 99 = 101. The cut at 38 characters ends just after that
  // number.
  EXPECT_EQ(AXBridgeError::socketPathTooLong("é" + std::string(99, 'a'), 104).description().substr(0, 38),
            "The axbridge serve socket path is 101 ");
  EXPECT_EQ(AXBridgeError::guestNotAnswering(10).description(), "The axbridge guest did not answer within 10.0s");
}

TEST(BridgeAnswers, RepliesDecodeFromBytes) {
  auto bytes = toJSONText(BridgeAXAnswer{BridgeAXSettingResponse{true}});
  BridgeAXRequest request{BridgeAXRequests::Displays{}};
  auto reply = AXBridgeReply::fromBytes(bytes, request);
  EXPECT_EQ(reply.frameBytes, static_cast<std::int64_t>(bytes.size()));
  // The frame size takes part in equality, so two replies with the same answer but different byte
  // counts are not equal.
  EXPECT_NE(reply, (AXBridgeReply{reply.answer, reply.frameBytes + 1}));
  BridgeAXWriteRequest setValue;
  // The error names the operation, and for a write that is the kind of write, so this request
  // reads "setvalue" where the other reads "displays".
  setValue.kind = BridgeAXWriteRequest::SetValue{"v"};
  BridgeAXRequest write{BridgeAXRequests::Write{setValue}};
  EXPECT_TRUE(errorOf([&] {
                AXBridgeReply::fromBytes("{", write);
              }).starts_with("The axbridge guest failed: setvalue: unparseable guest response ("));
  // An empty array is valid JSON but not an answer, and it is reported in the same way as broken
  // JSON.
  EXPECT_TRUE(errorOf([&] {
                AXBridgeReply::fromBytes("[]", request);
              }).starts_with("The axbridge guest failed: displays: unparseable guest response ("));
}

TEST(BridgeAnswers, TimeLimitedSendRacesTheGuest) {
  auto slow = std::make_shared<FakeTransport>();
  slow->delay = std::chrono::milliseconds(1500);
  // The guest would answer after 1.5 s, so the limit of 0.5 s wins the race and its value appears
  // in the text.
  EXPECT_EQ(errorOf([&] { slow->send(BridgeAXRequest{BridgeAXRequests::Displays{}}, 0.5); }),
            "The axbridge guest did not answer within 0.5s");
  auto failing = std::make_shared<FakeTransport>();
  // The explicit return type is needed: a lambda that only throws deduces void and could not be
  // stored as an answer. The error must reach the caller unchanged, not turned into a timeout.
  failing->answer = [](const BridgeAXRequest&) -> BridgeAXAnswer { throw AXBridgeError::bridgeUnavailable(); };
  EXPECT_EQ(errorOf([&] { failing->send(BridgeAXRequest{BridgeAXRequests::Displays{}}, 5); }),
            "The Venmoor guest binary was not found in the server's Resources directory");
  auto quick = std::make_shared<FakeTransport>();
  EXPECT_EQ(quick->send(BridgeAXRequest{BridgeAXRequests::Displays{}}, 5).frameBytes, 1234);
}

TEST(DisplayInventory, CapabilitiesAndSanityRules) {
  using QZSimulatorServices::AXBridgeDisplayInventory::decode;
  using namespace QZSimulatorServices::AXBridgeDisplayCapability;
  auto inventory = [](bool interactions, bool trees, std::vector<BridgeAXDisplayInventory::Display> displays) {
    return BridgeAXAnswer{BridgeAXDisplayInventory{interactions, trees, true, std::move(displays)}};
  };
  // The second argument is a set of required capabilities, one bit each. An empty display list is
  // fine as long as those required are supported; 0 requires none, which lets the later checks
  // look at the list alone.
  EXPECT_TRUE(decode(inventory(true, true, {}), scopedInteractions | scopedTrees | scopedQuiescence).empty());
  EXPECT_EQ(errorOf([&] { decode(inventory(false, false, {}), scopedTrees); }),
            "Simulator does not support display-scoped accessibility trees in this guest");
  // When both are missing, interactions are reported first, whatever the order in the expression.
  EXPECT_EQ(errorOf([&] { decode(inventory(false, false, {}), scopedTrees | scopedInteractions); }),
            "Simulator does not support display-scoped accessibility interactions in this guest");
  const std::string invalid = "The axbridge guest failed: Invalid accessibility display inventory";
  // A name may have up to 1024 characters, inclusive.
  EXPECT_NO_THROW(decode(inventory(true, true, {{std::string(1024, 'u'), 1}}), 0));
  EXPECT_EQ(errorOf([&] { decode(inventory(true, true, {{std::string(1025, 'u'), 1}}), 0); }), invalid);
  std::string accented;
  // Each round adds 3 bytes but one visible character, giving 3072 bytes and 1024 characters. That
  // is accepted, so the limit counts characters as a reader sees them, not bytes or code points.
  for (int i = 0; i < 1024; ++i) accented += "e\xCC\x81";  // e and a combining acute: one character
  EXPECT_NO_THROW(decode(inventory(true, true, {{accented, 1}}), 0));
  std::vector<BridgeAXDisplayInventory::Display> many;
  // Numbering starts at 1 and never repeats, because a zero or duplicate number is refused in its
  // own right, as shown below. The 33 displays therefore fail on their count alone, and removing
  // one gives the accepted maximum of 32.
  for (std::uint32_t i = 1; i <= 33; ++i) many.push_back({"d" + std::to_string(i), i});
  EXPECT_EQ(errorOf([&] { decode(inventory(true, true, many), 0); }), invalid);
  many.pop_back();
  EXPECT_EQ(decode(inventory(true, true, many), 0).size(), 32u);
  EXPECT_EQ(errorOf([&] { decode(inventory(true, true, {{"a", 1}, {"b", 1}}), 0); }), invalid);
  EXPECT_EQ(errorOf([&] { decode(inventory(true, true, {{"a", 0}}), 0); }), invalid);
  // An unavailable capability gets a fixed text and the guest's message is dropped; other failures
  // keep the message.
  BridgeAXAnswer noDiscovery{failureOf(BridgeAXWire::ErrorKind::capabilityUnavailable, "x")};
  EXPECT_EQ(errorOf([&] { decode(noDiscovery, 0); }), "Simulator does not support accessibility display discovery");
  BridgeAXAnswer runtime{failureOf(BridgeAXWire::ErrorKind::runtimeFailed, "x")};
  EXPECT_EQ(errorOf([&] { decode(runtime, 0); }), "The axbridge guest failed: x");
}

TEST(SnapshotDecoding, RolesFramesValuesAndHittability) {
  auto role = [](std::optional<BridgeAXScalar> automation, std::optional<BridgeAXScalar> element,
                 std::optional<std::int64_t> translatorRole = std::nullopt) {
    BridgeAXNode n;
    n.automationType = std::move(automation);
    n.elementType = std::move(element);
    n.translatorRole = translatorRole;
    return AXBridgeSnapshotDecoder::role(n);
  };
  auto i = [](std::int64_t v) { return BridgeAXScalar{v}; };
  auto s = [](const char* v) { return BridgeAXScalar{std::string(v)}; };
  // An automation type of 0 is too vague to use if the element type says more, so 9 wins and gives
  // "Button"; alone, 0 gives "Any". Any other known automation type goes first, as with 9 against
  // 48.
  EXPECT_EQ(role(i(0), i(9)), "Button");
  EXPECT_EQ(role(i(0), std::nullopt), "Any");
  EXPECT_EQ(role(i(9), i(48)), "Button");
  // The translator's role numbers are a numbering of their own, used when both types are missing:
  // 1 gives "Application" here, and an unmapped 22 gives no role instead of the number.
  EXPECT_EQ(role(std::nullopt, std::nullopt, 1), "Application");
  EXPECT_EQ(role(std::nullopt, std::nullopt, 22), std::nullopt);
  EXPECT_EQ(role(s("Custom"), std::nullopt), "Custom");
  // An unknown number yields to a usable element type. With nothing better, it is printed as it
  // is, so the value is not lost.
  EXPECT_EQ(role(i(500), s("Cell")), "Cell");
  EXPECT_EQ(role(i(500), std::nullopt), "500");

  BridgeAXNode n;
  n.frame = BridgeAXRect{1, 2, 3, std::nullopt};
  n.value = BridgeAXScalar{true};
  n.isVisible = false;
  auto snapshot = AXBridgeSnapshotDecoder::snapshot(n, 9);
  // A side missing from a frame becomes infinity, while a frame missing altogether becomes the
  // zero rectangle, as the bare node shows. This keeps a partial frame apart from an element with
  // no size.
  EXPECT_TRUE(std::isinf(snapshot->frame.height));
  // The value keeps its boolean type, and there is no string form because the guest did not send a
  // string.
  EXPECT_EQ(snapshot->value, AccessibilityAttributeValue{true});
  EXPECT_FALSE(snapshot->stringValue);
  EXPECT_FALSE(snapshot->hittability->isHittable);
  EXPECT_FALSE(snapshot->hittability->hittablePoint);
  EXPECT_EQ(snapshot->customActionNames, std::vector<std::string>{});
  BridgeAXNode bare;
  // A visible point without the visibility flag is not enough to judge hittability, so the decoder
  // leaves it unset instead of guessing.
  bare.visiblePoint = BridgeAXPoint{1, 1};
  EXPECT_EQ(AXBridgeSnapshotDecoder::snapshot(bare, 9)->frame, (AXRect{0, 0, 0, 0}));
  EXPECT_FALSE(AXBridgeSnapshotDecoder::snapshot(bare, 9)->hittability);

  BridgeAXNode explained;
  auto child = fixture::node(9, "c", {0, 0, 1, 1}, std::nullopt, {fixture::node(9, "g", {0, 0, 1, 1}, std::nullopt)});
  explained.setExplainedBy(child);
  // Only the explaining element itself is kept. Its child "g" is dropped, so an explanation does
  // not drag a subtree along.
  EXPECT_TRUE(AXBridgeSnapshotDecoder::snapshot(explained, 1)->explainedBy->children.empty());

  // Whole doubles print without a decimal part, and booleans print as 0 or 1.
  EXPECT_EQ(text(BridgeAXScalar{2.0}), "2");
  EXPECT_EQ(text(BridgeAXScalar{false}), "0");
  EXPECT_EQ(text(BridgeAXScalar{std::int64_t{-3}}), "-3");
}

TEST(SnapshotDecoding, IdentitiesRoundToHundredths) {
  EXPECT_EQ(AXElementIdentity::make("B", std::nullopt, "x", AXRect{10.004, 0, 1, 1}),
            AXElementIdentity::make("B", std::nullopt, "x", AXRect{10.0, 0, 1, 1}));
  // Halves round away from zero: 0.125 x 100 = 12.5 becomes 13, so the width is 0.13. The frame is
  // stored as x, y, width, height.
  EXPECT_EQ(AXElementIdentity::make(std::nullopt, std::nullopt, std::nullopt, AXRect{0, 0, 0.125, 1}).frame[2], 0.13);
  // A negative width is folded before rounding: the origin moves to 1 - 0.125 = 0.875, which
  // rounds to 0.88, and the width becomes 0.125, which rounds to 0.13.
  auto folded = AXElementIdentity::make(std::nullopt, std::nullopt, std::nullopt, AXRect{1, 0, -0.125, 1});
  EXPECT_EQ(folded.frame[0], 0.88);
  EXPECT_EQ(folded.frame[2], 0.13);
  AccessibilityDocumentElement e;
  e.label = tri<std::string>("x");
  e.frame = tri(std::optional(AccessibilityFrame::make(0, 0, std::nullopt, 1)));
  // A frame with a missing side counts as no frame in the identity, so this element matches one
  // known by its label alone.
  EXPECT_EQ(AXElementIdentity::of(e), AXElementIdentity::make(std::nullopt, std::nullopt, "x", std::nullopt));
}

}  // namespace
}  // namespace QZSimulatorAX

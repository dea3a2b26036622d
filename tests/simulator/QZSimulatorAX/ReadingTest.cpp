// Reading over the element model: widened keys, filter and match,
// serialisation and marker walks, coverage and summaries, profiles and
// reports, the document, outcomes, and the error texts and retry advice.
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"
#include "QZSimulatorAX/element/AccessibilityElementsResponse.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"

namespace QZSimulatorAX {
namespace {

using K = AXKeys;
using R = AccessibilityInteractable::Reason;
using QZSimulatorBridgeProtocol::BridgeAXClientType;
using QZSimulatorBridgeProtocol::BridgeAXTraversal;

// Small element trees and snapshots are built in memory, put through the reading code and compared
// with exact values, often as dumped JSON. The tests follow the path of a read: options widen the
// keys, the serialiser fills elements from snapshots, narrowing and searches pick among them, and
// summaries, profiles and errors describe the result. A field has three states throughout: absent
// when it was not requested, present but null, and present with a value. This helper keeps them
// apart: a missing label becomes a present null, while a missing frame or child list stays absent.
AccessibilityDocumentElement element(std::optional<std::string> label, std::optional<AccessibilityFrame> frame = {},
                                     std::optional<std::vector<AccessibilityDocumentElement>> children = {}) {
  auto e = AccessibilityDocumentElement::withChildren(std::move(children));
  e.label = tri(std::move(label));
  if (frame) e.frame = tri(frame);
  return e;
}

// Reads the top level only, so a lifted descendant shows up here and a nested one does not. An
// absent label and a null one both print as "-", which keeps them distinct from an empty label.
std::vector<std::string> labels(const std::vector<AccessibilityDocumentElement>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.label && *e.label ? **e.label : "-");
  return out;
}

TEST(Options, WidenTheRequestedKeys) {
  AccessibilityRequestOptions o;
  // One requested key grows to seven. The filter and the coverage collection together bring in six
  // keys that the caller did not ask for but that later steps have to read from the elements.
  o.keys = {K::occludedBy};
  o.filter = AccessibilityElementFilter::interactable;
  o.collectFrameCoverage = true;
  EXPECT_EQ(o.serializationKeys(),
            (AXKeySet{K::occludedBy, K::interactable, K::frameDict, K::type, K::uniqueID, K::label, K::role}));

  AccessibilityRequestOptions complete;
  complete.keys = {K::frame, K::role};
  EXPECT_EQ(complete.serializationKeys(), (AXKeySet{K::frame, K::role}));
  // The complete format pairs keys: frame brings frameDict and role brings type. In the default
  // format the same request stays at its two keys.
  complete.format = AccessibilityOutputFormat::complete;
  EXPECT_EQ(complete.serializationKeys(), (AXKeySet{K::frame, K::frameDict, K::role, K::type}));
  // Only the widened key is out of reach here: a semantic traversal cannot supply type, while a
  // view hierarchy traversal can supply all four.
  EXPECT_EQ(complete.unsatisfiableKeys(BridgeAXTraversal::semantic), AXKeySet{K::type});
  EXPECT_TRUE(complete.unsatisfiableKeys(BridgeAXTraversal::viewHierarchy).empty());

  AccessibilityRequestOptions matching;
  matching.keys = {};
  // A match has to read the key it searches, so role is added even though the requested set is
  // empty. The complete format then adds type beside it, but no frameDict, because nobody asked
  // for a frame.
  matching.match = AccessibilityMatch::make("Go", AXSearchableKey::role, false);
  EXPECT_EQ(matching.serializationKeys(), AXKeySet{K::role});
  matching.format = AccessibilityOutputFormat::complete;
  EXPECT_EQ(matching.serializationKeys(), (AXKeySet{K::role, K::type}));
  // Empty search text yields no match object at all, so a match that exists has text to look for.
  EXPECT_FALSE(AccessibilityMatch::make("", AXSearchableKey::label, false));
  EXPECT_EQ(matching.description(),
            "<AccessibilityRequestOptions: format=complete, keys=[], profiling=false, collectFrameCoverage=false, "
            "remote=nil, filter=all, match=<AccessibilityMatch: role contains 'Go'>, traversal=auto>");
}

TEST(Narrowing, FilterLiftsDescendantsPrunesOffScreenAndMatchesText) {
  // Has a label, yet its blocked verdict is enough for the interactable filter to drop it.
  auto blocked = element("Blocked");
  blocked.interactable = tri(std::optional(AccessibilityInteractable::blocked({R::of(R::Kind::notHittable)})));
  // The label is empty, so the role alone has to carry this element through the filter.
  auto roleOnly = element("");
  roleOnly.role = tri<std::string>("AXButton");
  auto grandchild =
      element("Book", AccessibilityFrame::make(0, 0, 10, 10), std::vector<AccessibilityDocumentElement>{});
  auto child = element(std::nullopt, AccessibilityFrame::make(0, 0, 50, 50), std::vector{grandchild});
  // Neither the root nor its child has a label or a role, so both fall out of the result. Their
  // descendant "Book" is two levels down and must be lifted to the top.
  auto root = element(std::nullopt, AccessibilityFrame::make(0, 0, 100, 100), std::vector{child, blocked, roleOnly});
  // Starts at (200, 200), outside the 100 by 100 screen, while its child lies inside the screen.
  // The child must go with its parent instead of being lifted, because pruning removes the whole
  // subtree.
  auto offScreen = element("Away", AccessibilityFrame::make(200, 200, 10, 10),
                           std::vector{element("Inside", AccessibilityFrame::make(1, 1, 5, 5))});

  AccessibilityRequestOptions o;
  o.filter = AccessibilityElementFilter::interactable;
  AXRect screen{0, 0, 100, 100};
  auto kept = o.narrowing({root, offScreen}, screen);
  EXPECT_EQ(labels(kept), (std::vector<std::string>{"Book", ""}));
  // Without screen bounds nothing can be judged off screen, so the same element is kept.
  EXPECT_EQ(labels(o.narrowing({offScreen}, std::nullopt)), (std::vector<std::string>{"Away"}));

  // The match works on top of the filter: of the two elements that passed before, only "Book"
  // contains "ok".
  o.match = AccessibilityMatch::make("ok", AXSearchableKey::label, true);
  EXPECT_EQ(labels(o.narrowing({root}, screen)), (std::vector<std::string>{"Book"}));
  EXPECT_TRUE(o.match->matches("Book"));
  // The last argument of make is whether case is ignored. With false, "OK" does not match the "ok"
  // in "Book".
  EXPECT_FALSE(AccessibilityMatch::make("OK", AXSearchableKey::label, false)->matches("Book"));

  // Counts go through the whole tree and not just the list: root, child, "Book", "Blocked" and the
  // role-only element make 5. With no match given, its text, key and case setting are all written
  // as null.
  auto report = AccessibilityNarrowing::make(AccessibilityElementFilter::all, std::nullopt, {root}, {}, {root});
  EXPECT_EQ(json(report).dump(),
            R"({"filter":"all","ignore_case":null,"match":null,"match_key":null,"matched":5,"walked":5})");
}

// Every snapshot gets the same 10 by 10 frame and pid 7, so a whole tree contributes a single pid
// to the set of seen ones.
AXElementSnapshotPtr snapshot(std::optional<std::string> role, std::optional<std::string> label,
                              std::vector<AXElementSnapshotPtr> children = {}) {
  auto s = std::make_shared<AXElementSnapshot>();
  s->role = std::move(role);
  s->label = std::move(label);
  s->frame = {0, 0, 10, 10};
  s->pid = 7;
  s->children = std::move(children);
  return s;
}

TEST(Serializer, FillsRequestedFieldsAndCountsFetches) {
  auto s = snapshot("AXButton", "Go");
  AccessibilityProfilingCollector collector;
  // Type is worked out from the role, AXButton giving Button, so asking for both records one role
  // fetch and none for type. The frame is fetched as well although no key asked for it.
  auto e = AXNodeSerializer::nodeElement(*s, {K::role, K::type}, &collector);
  EXPECT_EQ(e.role, tri<std::string>("AXButton"));
  EXPECT_EQ(e.type, tri<std::string>("Button"));
  EXPECT_FALSE(e.label);
  EXPECT_EQ(collector.fetchedKeys(), (std::set<std::string>{"AXFrame", "role"}));

  // With no role to derive from, type comes back as present but null, and role stays absent
  // because it was not requested. The collector now records the fetch under type, the key that was
  // asked for.
  auto bare = snapshot(std::nullopt, std::nullopt);
  AccessibilityProfilingCollector second;
  auto typed = AXNodeSerializer::nodeElement(*bare, {K::type}, &second);
  EXPECT_EQ(typed.type, tri<std::string>(std::nullopt));
  EXPECT_FALSE(typed.role);
  EXPECT_TRUE(second.fetchedKeys().contains("type"));

  // The snapshot has all it needs for an actionable verdict, but only label is requested. A
  // verdict must not appear unless its key is asked for.
  bare->hittability = AXHittability{true, false, true, true, AXHittability::Point{5, 5}};
  EXPECT_FALSE(AXNodeSerializer::nodeElement(*bare, {K::label}).interactable);
}

TEST(Serializer, InteractabilityVerdicts) {
  using H = AXHittability;
  // The first two flags of the hittability are hittable and hidden. The next two are the enabled
  // and user interaction flags, and the last field is the point where a tap would land.
  struct Case {
    H hittability;
    AXRect frame;
    std::string expected;
  };
  // Reasons add up instead of stopping at the first: a 0 by 5 frame that is hidden and not
  // hittable lists all three. A blocked verdict needs no hit point, but an actionable one needs a
  // finite point. An infinite or missing point therefore gives no verdict, written here as "null",
  // and not a blocked one.
  const Case cases[] = {
      {H{false, true, true, true, std::nullopt},
       {0, 0, 0, 5},
       R"({"reasons":[{"kind":"zero_size"},{"kind":"hidden"},{"kind":"not_hittable"}],"status":"blocked"})"},
      {H{true, false, true, true, H::Point{3, 4}}, {0, 0, 5, 5}, R"({"at":{"x":3.0,"y":4.0},"status":"actionable"})"},
      {H{true, false, false, false, H::Point{3, 4}},
       {0, 0, 5, 5},
       R"({"reasons":[{"kind":"disabled"},{"kind":"user_interaction_disabled"}],"status":"blocked"})"},
      {H{true, false, true, true, H::Point{std::numeric_limits<double>::infinity(), 4}}, {0, 0, 5, 5}, "null"},
      {H{true, false, true, true, std::nullopt}, {0, 0, 5, 5}, "null"},
  };
  for (const auto& c : cases) {
    auto verdict = AXNodeSerializer::interactable(c.hittability, c.frame);
    EXPECT_EQ(verdict ? json(*verdict).dump() : "null", c.expected);
  }
}

TEST(Serializer, FlatIsPreOrderNestedGivesEveryElementChildren) {
  auto root = snapshot("Group", "root", {snapshot("Group", "a", {snapshot("Text", "a1")}), snapshot("Text", "b")});
  // Pre-order puts a parent before its children and finishes one branch before the next, so "a1"
  // comes between "a" and "b".
  auto flat = AXNodeSerializer::flatRecursiveDescription(*root, {K::label, K::isRemote});
  EXPECT_EQ(labels(flat), (std::vector<std::string>{"root", "a", "a1", "b"}));
  for (const auto& e : flat) {
    // A flat element has no child list at all, not even an empty one. isRemote was requested, so
    // it is written as false and not left out.
    EXPECT_FALSE(e.children);
    EXPECT_EQ(e.isRemote, tri<bool>(false));
  }
  SeenPIDs seen;
  // In the nested form each leaf carries an empty child list, so a reader can descend without
  // checking for the key. The pids met on the way are collected in the set passed last, and four
  // nodes of one process leave one entry.
  auto nested = AXNodeSerializer::nestedRecursiveDescription(*root, {K::label}, nullptr, &seen);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(json(nested[0]).dump(),
            R"({"children":[{"children":[{"children":[],"label":"a1"}],"label":"a"},{"children":[],"label":"b"}],)"
            R"("label":"root"})");
  EXPECT_EQ(seen.pids, std::set<std::int32_t>{7});
}

TEST(TreeWalk, SearchKeepsBoundedDiagnostics) {
  std::vector<AccessibilityDocumentElement> many;
  // Sixty labels that cannot match exceed the limit of 50 recorded values, so ten are dropped and
  // the result is flagged as truncated.
  for (int i = 0; i < 60; ++i) many.push_back(element("label " + std::to_string(i)));
  auto result = AXTreeWalk::search(many, "zzz", AXSearchableKey::label, false);
  EXPECT_FALSE(result.match);
  EXPECT_EQ(result.diagnostics->unmatchedValues.size(), 50u);
  EXPECT_TRUE(result.diagnostics->truncated);

  // One value is far below the count limit, but its 250 characters are cut to 200. Shortening a
  // value sets the same flag as dropping one.
  auto longOne = AXTreeWalk::search({element(std::string(250, 'x'))}, "zzz", AXSearchableKey::label, false);
  EXPECT_EQ(longOne.diagnostics->unmatchedValues[0].size(), 200u);
  EXPECT_TRUE(longOne.diagnostics->truncated);

  // Empty text matches any label that has a value. The null label is passed over and is not
  // recorded as an unmatched value either, since there is no text to show.
  auto first =
      AXTreeWalk::search({element(std::nullopt), element("x"), element("y")}, "", AXSearchableKey::label, true);
  EXPECT_EQ(first.match->label, tri<std::string>("x"));
  EXPECT_TRUE(first.diagnostics->unmatchedValues.empty());

  // The limit counts characters, not bytes. The "é" and 199 letters make 200 characters but 201
  // bytes in UTF-8, so a cut at 200 bytes would lose the last "a". The caller passes false for
  // truncated, and cutting off "tail" turns it to true.
  auto diagnostics = AccessibilitySearchDiagnostics::make({"é" + std::string(199, 'a') + "tail"}, false, "gone");
  EXPECT_EQ(diagnostics.unmatchedValues[0], "é" + std::string(199, 'a'));
  EXPECT_TRUE(diagnostics.truncated);
}

TEST(TreeWalk, PreferredMatchTakesExactBeforePartialAndNeedsAFrameForTargets) {
  // The partial match comes first in the list, so taking the first hit would return the wrong
  // element. An exact match wins wherever it stands.
  auto list = std::vector{element("Save draft"), element("Save")};
  EXPECT_EQ(AXTreeWalk::matchingElement(list, "Save", AXSearchableKey::label, false)->label, tri<std::string>("Save"));
  // With no exact match the list order decides, and the first partial match is returned.
  auto partial = std::vector{element("Save draft"), element("Save all")};
  EXPECT_EQ(AXTreeWalk::matchingElement(partial, "Save", AXSearchableKey::label, false)->label,
            tri<std::string>("Save draft"));
  // Exactness is judged after case folding: "SAVE" equals "save" once case is ignored, and so
  // beats the earlier partial match.
  auto folded = std::vector{element("Save draft"), element("SAVE")};
  EXPECT_EQ(AXTreeWalk::matchingElement(folded, "save", AXSearchableKey::label, true)->label, tri<std::string>("SAVE"));

  // The exact match has zero height and so offers no point to tap. The search then moves on to the
  // partial match instead of giving up.
  auto targets = std::vector{element("Save", AccessibilityFrame::make(0, 0, 10, 0)),
                             element("Save all", AccessibilityFrame::make(10, 20, 30, 40))};
  auto found =
      AXTreeWalk::preferredMatch(targets, "Save", AXSearchableKey::label, false, AXTreeWalk::resolveMarkerTarget);
  EXPECT_TRUE(found.matched);
  // The target is the centre of the frame: 10 + 30 / 2 = 25 across and 20 + 40 / 2 = 40 down.
  auto resolved = std::get<AXTreeWalk::MarkerTarget::Resolved>(found.resolved->value);
  EXPECT_EQ(std::pair(resolved.x, resolved.y), std::pair(25.0, 40.0));
  // matched stays true although nothing resolved. That lets a caller tell an element without a
  // usable frame from one that was not found.
  auto none =
      AXTreeWalk::preferredMatch({targets[0]}, "Save", AXSearchableKey::label, false, AXTreeWalk::resolveMarkerTarget);
  EXPECT_TRUE(none.matched);
  EXPECT_FALSE(none.resolved);
}

TEST(Coverage, GridCellsFollowTheFloorRule) {
  // A screen without area has no cells, so no grid is made and no ratio has to be divided by zero.
  EXPECT_FALSE(AccessibilityCoverageGrid::make({0, 0, 0, 100}));
  // A cell size of zero or less falls back to 10. A width of 95 then needs 10 columns, because the
  // last partial column counts as a whole one.
  for (double cell : {0.0, -5.0}) {
    auto grid = AccessibilityCoverageGrid::make({0, 0, 95, 100}, cell);
    EXPECT_EQ(std::pair(grid->width(), grid->height()), std::pair(std::uint64_t{10}, std::uint64_t{10}));
  }
  struct Case {
    AXRect frame;
    double ratio;
  };
  // The grid has 10 by 10 cells. A frame marks the cells from the floor of its start to the floor
  // of its end, both included: 0 to 10 touches cells 0 and 1 on each axis, so 4 of 100, while 0 to
  // 9 touches one. A frame ending at -30 marks nothing, and one running from 95 to 145 is clipped
  // to the last cell.
  const Case cases[] = {
      {{0, 0, 10, 10}, 0.04}, {{0, 0, 9, 9}, 0.01}, {{-50, -50, 20, 20}, 0}, {{95, 95, 50, 50}, 0.01}};
  for (const auto& c : cases) {
    auto grid = AccessibilityCoverageGrid::make({0, 0, 100, 100});
    grid->markFilled(c.frame);
    EXPECT_DOUBLE_EQ(*grid->ratio(), c.ratio);
  }
  auto grid = AccessibilityCoverageGrid::make({0, 0, 100, 100});
  grid->markFilled(AXRect{0, 0, 1, 1});
  EXPECT_TRUE(grid->isFilled(0, 0));
  // The right edge itself lies past the last column, whose index is 9, so the query answers false.
  EXPECT_FALSE(grid->isFilled(100, 50));
}

TEST(Coverage, DescriptionMeasuresReportedWalkedLeavesAndContent) {
  // The leaf spans 0 to 20, which touches cells 0, 1 and 2 on each axis: 9 of 100 cells, or 0.09.
  // The application's own frame fills the screen and must not count, or each reading would be 1.
  auto app = element(std::nullopt, AccessibilityFrame::make(0, 0, 100, 100),
                     std::vector{element("Leaf", AccessibilityFrame::make(0, 0, 20, 20))});
  app.type = tri<std::string>("Application");
  // The type is compared with its case. "application" is not recognised as the application
  // element, so its full-screen frame counts and gives a coverage of 1.0.
  auto lower = app;
  lower.type = tri<std::string>("application");
  // A frame without a width cannot be marked, but its child still is: 50 to 60 touches two cells
  // on each axis, adding 0.04.
  auto nullWidth = element(std::nullopt, AccessibilityFrame::make(0, 0, std::nullopt, 100),
                           std::vector{element("x", AccessibilityFrame::make(50, 50, 10, 10))});

  AccessibilityTreeDescription d{{app}, {app}, AXRect{0, 0, 100, 100}, {}};
  // Nothing is measured until the option asks for it, even though elements and screen bounds are
  // there.
  EXPECT_FALSE(d.coverage(std::nullopt));
  d.options.collectFrameCoverage = true;
  EXPECT_EQ(json(*d.coverage(std::nullopt)).dump(),
            R"({"additional":null,"content":null,"frame":0.09,"leaf":null,"walked":0.09})");
  // The nested format also fills the leaf and content figures, which were null before. The
  // reported list gives the frame figure and the walked list the other three, so the same screen
  // reads 1.0 and 0.13. The additional value of 0.5 is passed through as given.
  d.options.format = AccessibilityOutputFormat::nested;
  d.reported = {lower};
  d.walked = {app, nullWidth};
  auto nested = *d.coverage(0.5);
  EXPECT_EQ(nested, (AccessibilityCoverage{1.0, 0.09 + 0.04, 0.09 + 0.04, 0.09 + 0.04, 0.5}));
  d.screenBounds = AXRect{0, 0, 0, 100};
  EXPECT_FALSE(d.coverage(std::nullopt));
}

TEST(Summaries, CountVerdictsAndFrames) {
  auto verdict = [](std::vector<R> reasons) {
    auto e = element("x");
    e.interactable = tri(std::optional(AccessibilityInteractable::blocked(std::move(reasons))));
    return e;
  };
  auto actionable = element("a");
  actionable.interactable = tri(std::optional(AccessibilityInteractable::actionable({1, 1})));
  // A block counts as unexplained when it has no reason or only notHittable, which says that a tap
  // fails but not why. Adding hidden explains the third one, so 2 of the 3 blocked are unexplained
  // and the ratio is 2 / 3.
  auto summary =
      AccessibilityInteractionSummary::of({verdict({R::of(R::Kind::notHittable)}), verdict({}),
                                           verdict({R::of(R::Kind::notHittable), R::of(R::Kind::hidden)}), actionable});
  EXPECT_EQ(json(*summary).dump(),
            R"({"actionable":1,"blocked":3,"unexplained":2,"unexplained_ratio":0.6666666666666666})");
  // With nothing blocked the ratio has no denominator and is written as null, not as 0.
  EXPECT_EQ(json(*AccessibilityInteractionSummary::of({actionable, actionable, actionable})).dump(),
            R"({"actionable":3,"blocked":0,"unexplained":0,"unexplained_ratio":null})");
  // Elements without a verdict give no summary at all, which differs from a summary full of zeros.
  EXPECT_FALSE(AccessibilityInteractionSummary::of({element("plain")}));

  auto nullFrame = element("n");
  nullFrame.frame = tri<AccessibilityFrame>(std::nullopt);
  // Only elements whose frame was requested enter the total, so the last one is left out and 3
  // remain. The null frame and the one with zero height count as zero frames, while a negative
  // width still counts as framed.
  auto frames =
      AccessibilityFrameSummary::of({nullFrame, element("ok", AccessibilityFrame::make(0, 0, -3, 2)),
                                     element("flat", AccessibilityFrame::make(0, 0, 3, 0)), element("unrequested")});
  EXPECT_EQ(json(*frames).dump(), R"({"framed":1,"total":3,"zero_frame":2})");
  EXPECT_FALSE(AccessibilityFrameSummary::of({element("unrequested")}));
}

TEST(Traits, NamesBitsInOrder) {
  struct Case {
    std::uint64_t mask;
    std::vector<std::string> names;
  };
  // Names follow the bits from the lowest up: 0x9 is bit 0 plus bit 3, so Button comes before
  // Selected. A set bit without a name becomes Unknown instead of being dropped, and an empty mask
  // yields None so that the list is not empty.
  const Case cases[] = {{0, {"None"}},
                        {0x9, {"Button", "Selected"}},
                        {0x100, {"NotEnabled"}},
                        {std::uint64_t{1} << 56, {"Alert"}},
                        {(std::uint64_t{1} << 59) + 1, {"Button", "Unknown"}},
                        {std::uint64_t{1} << 63, {"Unknown"}}};
  for (const auto& c : cases) EXPECT_EQ(AXExtractTraits(c.mask), c.names) << c.mask;
}

TEST(Demangling, LengthPrefixedSegmentsCountedInCharacters) {
  // Builds 21 segments of one letter each, "1a" up to "1u". The 20th is "1t", and it becomes the
  // name because reading ends there.
  std::string twentyOne = "_TtC";
  for (char c = 'a'; c < 'a' + 21; ++c) twentyOne += std::string("1") + c;
  // The last segment read is the name, and input that cannot be parsed comes back unchanged, as
  // when a length of 9 meets two letters. At most two digits form a length: "123abc..." reads as
  // 12 and takes "3" plus eleven letters. A 33-character segment of "_" and 32 hex digits is
  // skipped as no name, but a single "z" among them makes it one. For a generic type the arguments
  // after the name are not read.
  const std::pair<std::string, std::string> cases[] = {
      {"UIButton", "UIButton"},
      {"_Tt", "_Tt"},
      {"_TtC4Shop10CartButton", "CartButton"},
      {"_TtGC4Shop4CellVS_4Item_", "Cell"},
      // A length that is one too long takes the next length's digit with it.
      {"_TtC5Shop10CartButton", "Shop1"},
      {"_TtGC5Shop4CellVS_4Item_", "Item"},
      {"_TtC4ShopP33_0123456789abcdef0123456789abcdef4Cell", "Cell"},
      {"_TtGC7SwiftUI19UIHostingController_" + std::string(32, 'a') + "4Main_", "UIHostingController"},
      {"_TtGC4Shop33_" + std::string(31, 'a') + "z4Main_", "_" + std::string(31, 'a') + "z"},
      {"_TtC9Ab", "_TtC9Ab"},
      {"_TtC123abcdefghijklmno", "3abcdefghijk"},
      {"_TtC0x4Cell", "Cell"},              // a zero length adds nothing and parsing goes on
      {"_TtC4Caf\xC3\xA9", "Caf\xC3\xA9"},  // four characters, five bytes
      {twentyOne, "t"},                     // the 21st length is not read
  };
  for (const auto& [mangled, name] : cases) EXPECT_EQ(demangle(mangled), name) << mangled;
}

TEST(Profiling, CollectorAndReports) {
  // With no requests recorded the read time is 0, so the whole duration falls to serialising. A
  // probe that never ran gives no duration instead of 0.
  AccessibilityProfilingCollector empty;
  auto data = empty.finalize(0.25);
  EXPECT_EQ(data.elementCount, 0);
  EXPECT_EQ(data.readDuration, 0);
  EXPECT_EQ(data.serializeDuration, 0.25);
  EXPECT_FALSE(empty.probeDuration());

  AccessibilityProfilingCollector c;
  // Recorded before the walk starts, so it counts as a call but its 0.3 s is not taken off the
  // walk's time.
  c.recordRequest(2, 0.3, false);
  c.markWalkStart();
  c.recordRequest(5, 0.5, true);
  c.recordRequest(6, 0.2, false);
  c.recordProbe(1500000);
  EXPECT_EQ(c.slowestRequest()->kindName(), "multiple_attribute");
  EXPECT_EQ(c.xpcCallCount(), 3);
  // Probes are recorded in nanoseconds and reported in seconds: 1500000 becomes 0.0015.
  EXPECT_DOUBLE_EQ(*c.probeDuration(), 0.0015);
  // The second request was abandoned, and one request came after it.
  EXPECT_EQ(c.requestsBehindAbandoned(), 1);
  // Serialising is what remains of the walk after its own requests: 0.8 - (0.5 + 0.2) = 0.1. The
  // tolerance absorbs floating-point error.
  EXPECT_NEAR(c.finalize(0.8).serializeDuration, 0.1, 1e-12);
  // Here the requests took longer than the duration given, 0.7 against 0.5, and the result stops
  // at 0 instead of going negative.
  EXPECT_EQ(c.finalize(0.5).serializeDuration, 0);
  EXPECT_EQ(json(AccessibilityProfile{c.finalize(1)}).size(), 10u);
  EXPECT_EQ((AccessibilityTranslatorRequestTiming{3, 0}.kindName()), "unknown");

  // The three measurements a bridge may lack are left empty here and have to appear as null keys,
  // not vanish. Durations are held in seconds and written in milliseconds, so 0.25 becomes 250.
  AXBridgeProfile bridge{10,           0.25,         0.1,         0.1, 0.05, BridgeAXTraversal::singleFetch,
                         std::nullopt, std::nullopt, std::nullopt};
  auto written = json(AccessibilityProfile{bridge});
  EXPECT_EQ(written["total_duration_ms"], 250.0);
  EXPECT_EQ(written["traversal"], "single-fetch");
  EXPECT_TRUE(written["mach_round_trips"].is_null() && written["response_bytes"].is_null());

  EXPECT_EQ(json(AccessibilityClientReport{BridgeAXClientType::voiceOver}).dump(),
            R"({"caveat":null,"tree":"voiceover","type":"voiceOver"})");
  auto xctest = json(AccessibilityClientReport{BridgeAXClientType::xctest});
  EXPECT_EQ(xctest["tree"], "automation");
  EXPECT_TRUE(xctest["caveat"].get<std::string>().starts_with("The automation tree takes roughly ten times"));
  // Having no client still names a tree: it reads the same one as VoiceOver.
  EXPECT_EQ(json(AccessibilityClientReport{BridgeAXClientType::noClient})["tree"], "voiceover");
}

TEST(Document, AlwaysWritesTwelveKeysAndClientOnlyWhenPresent) {
  AccessibilityElementsResponse empty;
  // Missing parts are written as null, so a consumer can rely on the set of keys. The client key
  // is the one exception: it appears only when a client is set.
  EXPECT_EQ(json(empty.document()).dump(),
            R"({"automation":null,"backend":null,"coverage":null,"elements":[],"frames":null,"interaction":null,)"
            R"("modal":null,"narrowing":null,"profile":null,"screen":null,"target":null,"truncated":false})");
  // The with functions return a changed response and leave the original as it was, which is why
  // the empty one can be used again below.
  auto withClient = empty.withClient(AccessibilityClientReport{BridgeAXClientType::xctest});
  EXPECT_TRUE(json(withClient.document()).contains("client"));
  EXPECT_FALSE(json(withClient.withClient(std::nullopt).document()).contains("client"));
  EXPECT_EQ(empty.withProvenance(std::nullopt, std::nullopt, std::nullopt, true).truncated, true);

  auto backend = UIAutomationBackend::axBridge(AXBridgePersistence::oneShot,
                                               QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod::centerPoint);
  // The two formats differ on an empty result: the default one writes null for the elements, the
  // complete one an empty array together with its other keys.
  EXPECT_EQ(AccessibilityElementsResponse::emptyOutputJSON(AccessibilityOutputFormat::defaultFormat, backend,
                                                           AccessibilityTargetDescriptor::frontmost()),
            R"({"elements":null})");
  auto complete = nlohmann::json::parse(AccessibilityElementsResponse::emptyOutputJSON(
      AccessibilityOutputFormat::complete, backend, AccessibilityTargetDescriptor::frontmost()));
  EXPECT_EQ(complete["backend"], "axbridge-oneshot");
  EXPECT_EQ(complete["elements"], nlohmann::json::array());

  AccessibilityElementsResponse single;
  // The document wraps a single element in an array and gives it an empty child list, so its shape
  // stays the same as for many. The default format writes the bare object without either.
  single.elements = AccessibilityElementPayload::single(element("x"));
  EXPECT_EQ(json(single.document())["elements"][0]["children"], nlohmann::json::array());
  EXPECT_EQ(single.formattedOutputJSON(AccessibilityOutputFormat::defaultFormat), R"({"elements":{"AXLabel":"x"}})");
  single.modal = AccessibilityModalInfo{AccessibilityModalInfo::Kind::app, "Alert", std::nullopt};
  EXPECT_EQ(json(single.document())["modal"].dump(), R"({"element_type":"Alert","kind":"app","label":null})");
}

TEST(Errors, AccessibilityTextsAndOutcomes) {
  using E = AccessibilityError;
  using S = AccessibilityServiceSilence;
  struct Case {
    E error;
    std::string text;
  };
  // Times and coordinates are printed with one decimal: 12.34 gives 12.3, and 2.25 gives 2.2
  // because an exact half is rounded to the even digit. The last argument of serviceNotAnswering
  // does not reach the text. A point query names its coordinates, while a marker query is reported
  // as a missing frontmost application.
  const Case cases[] = {
      {E::serviceNotAnswering({S::Query{10}}, 12.34, 2),
       "The simulator's accessibility service did not answer within the query's 10.0s timeout, 12.3s into the read; "
       "retry the read."},
      {E::serviceNotAnswering({S::Request{"hit_test", 5}}, 1, 0),
       "The simulator's accessibility service did not answer a hit_test request within 5.0s, 1.0s into the read; "
       "retry the read."},
      {E::customActionAmbiguous("Zap", 2), "Element exposes 2 custom actions named 'Zap'; the action is ambiguous"},
      {E::elementNotFound("AXLabel", "Go", 0), "Element with AXLabel containing 'Go' not found within depth 0"},
      {E::noTranslationObject(AccessibilityElementQuery::point(100, 2.5)),
       "No accessibility element at (100.0, 2.5): the point may be off-screen or covered by a fullscreen dialog"},
      {E::noTranslationObject(AccessibilityElementQuery::marker("x", AXSearchableKey::label)),
       "The simulator's accessibility service named no frontmost application"},
      {E::springBoardRestarting(77, 2.25),
       "SpringBoard restarted 2.2 seconds ago. The simulator's accessibility service still answers for the "
       "SpringBoard that exited (pid 77) until it refreshes, which takes a few seconds; retry the read."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);

  // The outcome is read from an exception pointer, so each error is wrapped with its concrete type
  // intact.
  auto outcome = [](auto error) { return readOutcome(std::make_exception_ptr(error)); };
  // The same error leads to two outcomes: silence for the whole query means its deadline passed,
  // while silence on one request means that request went unanswered.
  EXPECT_EQ(outcome(E::serviceNotAnswering({S::Query{10}}, 1, 0)), AccessibilityReadOutcome::abortedDeadline);
  EXPECT_EQ(outcome(E::serviceNotAnswering({S::Request{"x", 1}}, 1, 0)), AccessibilityReadOutcome::abortedUnanswered);
  EXPECT_EQ(outcome(QZControlCore::CancellationError()), AccessibilityReadOutcome::cancelled);
  // An error that says nothing about how the read ended has no outcome, instead of a default one.
  EXPECT_EQ(outcome(E::pressFailed()), std::nullopt);
}

TEST(Errors, AutomationTextsAndRetryAdvice) {
  using U = UIAutomationError;
  using C = UIAutomationRetry::Case;
  using BE = QZSimulatorServices::AXBridgeError;
  auto b = UIAutomationBackend::axBridge(AXBridgePersistence::shared,
                                         QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod::windowServer);
  struct Case {
    U error;
    std::string text;
    C retry;
  };
  // The advice depends on whether a write may have happened. Failed lookups wrote nothing, so they
  // can be repeated. An unconfirmed write is repeatable only if its flag says it is idempotent,
  // and otherwise its outcome is unknown. A value mismatch also wrote nothing, but the caller's
  // expectation is out of date and needs a new read first.
  const Case cases[] = {
      {U::elementNotFound(b, "AXUniqueId", "go"),
       "The axbridge backend found no element whose AXUniqueId contains \"go\"", C::nothingWritten},
      {U::noElementAtPoint(b, 5, 6.5), "The axbridge backend found no element at (5.0, 6.5)", C::nothingWritten},
      {U::frameUnavailable(b, AccessibilityElementQuery::frontmost()),
       "The axbridge backend read the frontmost application, but the result had no frame", C::nothingWritten},
      {U::applicationNotResponding(b, 9, "com.example"),
       "The application with pid 9 did not respond to an accessibility request before it timed out. Pid 9 is "
       "com.example.",
       C::nothingWritten},
      {U::valueMismatch(b, "AXLabel", "OK", "ok"),
       "The axbridge backend expected AXLabel to equal \"OK\" before tapping, but it was \"ok\"", C::rereadFirst},
      {U::writeUnconfirmed(b, true, "lost"), "lost", C::idempotent},
      {U::writeUnconfirmed(b, false, "lost"), "lost", C::outcomeUnknown},
      {U::traversalCannotAnswer(b, "single-fetch", {"label", "value"}),
       "the single-fetch traversal cannot read label, value; drop --traversal to let the backend choose, or name "
       "view-hierarchy",
       C::willNotChange},
      {U::operationUnsupported(b, "Custom actions"), "Custom actions is not supported over the axbridge backend",
       C::willNotChange},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.retry().value, c.retry) << c.text;
  }
  // Without a pid the text speaks of the application at that point. Only the beginning is
  // compared, as longer advice follows.
  auto unavailable = U::applicationUnavailable(b, std::nullopt, "com.example").description();
  EXPECT_TRUE(
      unavailable.starts_with("The axbridge backend could not read the application at that point: it is not "
                              "a running app, or its accessibility server has not started. If reads"));
  // The sentence that ties the pid to a bundle identifier needs both, so it is left out when the
  // identifier is missing.
  EXPECT_EQ(U::applicationUnavailable(b, 4, std::nullopt).description().find("Pid "), std::string::npos);

  // Reason and verdict are separate answers: nothing was written, as with a plain retry, but the
  // retry is safe only after reading again.
  EXPECT_EQ(UIAutomationRetry{C::rereadFirst}.reason(), UIAutomationRetry::Reason::nothingWritten);
  EXPECT_EQ(UIAutomationRetry{C::rereadFirst}.verdict(), UIAutomationRetry::Verdict::safeAfterReread);
  auto forError = [](auto e) { return UIAutomationRetry::forError(std::make_exception_ptr(e)); };
  EXPECT_EQ(forError(BE::guestNotAnswering(1))->value, C::nothingWritten);
  EXPECT_EQ(forError(BE::bridgeUnavailable())->value, C::willNotChange);
  // No advice is given for errors the retry rules do not cover. That is an empty result, not a
  // claim that a retry would fail.
  EXPECT_EQ(forError(AccessibilityError::springBoardNotRunning()), std::nullopt);
  EXPECT_EQ(forError(AccessibilityError::springBoardRestarting(1, 1))->value, C::nothingWritten);
  EXPECT_EQ(forError(std::runtime_error("disk")), std::nullopt);
  // Waiting for a marker outlives a failure in the guest, which may pass, but ends when the bridge
  // itself is unavailable.
  EXPECT_TRUE(isTransientDuringMarkerWait(BE::guestFailure("x")));
  EXPECT_FALSE(isTransientDuringMarkerWait(BE::bridgeUnavailable()));
}

}  // namespace
}  // namespace QZSimulatorAX

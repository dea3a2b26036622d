// The element model: values and elements as JSON and legacy objects (keys
// sorted, three-state fields, non-finite numbers as null), the
// constructors that refuse bad values, untyped attribute conversion,
// queries, keys, read plans and searchable values.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

namespace QZSimulatorAX {
namespace {

using V = AccessibilityAttributeValue;
using R = AccessibilityInteractable::Reason;
// Checks how the element model is written as JSON and which values it accepts, converts, finds and
// compares. The helpers build one element with mixed fields, and the JSON tests compare its whole
// dump, so a changed key, order or null shows up as a difference in text. An element field has
// three states: left alone it is not written, set through tri() without a value it is written as
// null, and otherwise its value is written. The remaining tests build their own small values, and
// no state passes between tests.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// JSON has no number for infinity or NaN, so the tests expect null wherever one of them is
// written.
constexpr double inf = std::numeric_limits<double>::infinity();

// Only the label is set. Unlike an element, a reference writes its other four keys as null instead
// of leaving them out.
AccessibilityElementRef cover() {
  AccessibilityElementRef ref;
  ref.label = "Cover";
  return ref;
}

// Role, text frame and explaining element are set to show what each form leaves out: the plain
// JSON writes none of them, the legacy object writes the first two.
AccessibilityDocumentElement button() {
  AccessibilityDocumentElement e;
  e.label = tri<std::string>(std::nullopt);
  // Puts the NaN and the null inside containers, so that writing nested values is checked as well
  // as the top level.
  e.value = tri<V>(V{V::Object{{"n", V{nan}}, {"list", V{V::Array{V{std::int64_t{5}}, V{V::Null{}}}}}}});
  e.identifier = tri<std::string>("ok-button");
  e.type = tri<std::string>("Button");
  // A frame accepts an infinite side, which is then written as null. It is rect() that gives
  // nothing for such a frame.
  e.frame = tri(std::optional(AccessibilityFrame::make(1, 2, inf, 4)));
  // Given in another order than the one expected in the output, which is occluded, hidden,
  // not_hittable.
  e.interactable = tri(std::optional(AccessibilityInteractable::blocked(
      {R::of(R::Kind::notHittable), R::of(R::Kind::occluded, cover()), R::of(R::Kind::hidden)})));
  e.pid = tri<std::int64_t>(42);
  e.role = tri<std::string>("AXButton");
  e.axFrame = tri<std::string>("{{1, 2}, {0, 4}}");
  e.explainedBy = cover();
  // A child with no field set is still written, as an empty object.
  e.children = std::vector{AccessibilityDocumentElement::withChildren(std::nullopt)};
  return e;
}

// The default object type of nlohmann::json keeps its keys sorted, so the dump does not depend on
// the order in which fields are written.
TEST(ElementJSON, WritesRequestedFieldsSortedWithNullsAndNoInternalFields) {
  EXPECT_EQ(json(button()).dump(),
            R"({"children":[{}],"frame":{"height":4.0,"width":null,"x":1.0,"y":2.0},"identifier":"ok-button",)"
            R"("interactable":{"reasons":[{"by":{"frame":null,"identifier":null,"label":"Cover","pid":null,)"
            R"("type":null},"kind":"occluded"},{"kind":"hidden"},{"kind":"not_hittable"}],"status":"blocked"},)"
            R"("label":null,"pid":42,"type":"Button","value":{"list":[5,null],"n":null}})");
}

// The nested frame and interactable objects look the same in both forms. Capitals sort before
// small letters, so the AX keys come first.
TEST(ElementJSON, LegacyObjectUsesTheKeyNamesAndCarriesRoleAndTextFrame) {
  EXPECT_EQ(legacy(button()).dump(),
            R"({"AXFrame":"{{1, 2}, {0, 4}}","AXLabel":null,"AXUniqueId":"ok-button",)"
            R"("AXValue":{"list":[5,null],"n":null},"children":[{}],)"
            R"("frame":{"height":4.0,"width":null,"x":1.0,"y":2.0},)"
            R"("interactable":{"reasons":[{"by":{"frame":null,"identifier":null,"label":"Cover","pid":null,)"
            R"("type":null},"kind":"occluded"},{"kind":"hidden"},{"kind":"not_hittable"}],"status":"blocked"},)"
            R"("pid":42,"role":"AXButton","type":"Button"})");
  auto actionable = AccessibilityInteractable::actionable({3, 4});
  EXPECT_EQ(legacy(actionable).dump(), R"({"at":{"x":3.0,"y":4.0},"status":"actionable"})");
}

// Children that were not reported are left out, while reportingChildren() turns them into an empty
// list, and does so at every level of the tree.
TEST(ElementJSON, ReportingChildrenAndNodeCount) {
  auto leaf = AccessibilityDocumentElement::withChildren(std::nullopt);
  EXPECT_EQ(json(leaf).dump(), "{}");
  EXPECT_EQ(json(leaf.reportingChildren()).dump(), R"({"children":[]})");
  auto root = AccessibilityDocumentElement::withChildren(std::vector{leaf, leaf});
  root.label = tri<std::string>("root");
  auto reported = root.reportingChildren();
  EXPECT_EQ(json(reported).dump(), R"({"children":[{"children":[]},{"children":[]}],"label":"root"})");
  EXPECT_EQ(nodeCount({}), 0u);
  // The root counts too: 1 + 2 leaves = 3.
  EXPECT_EQ(nodeCount({root}), 3u);
}

// The kind of payload decides the legacy shape: a single element is a bare object, a tree is an
// array even with one root, and an empty payload is null. elements() gives a list in each case.
TEST(ElementPayload, LegacyObjectsAndElements) {
  auto e = AccessibilityDocumentElement::withChildren(std::nullopt);
  e.label = tri<std::string>("A");
  EXPECT_EQ(AccessibilityElementPayload::single(e).legacyObject().dump(), R"({"AXLabel":"A"})");
  EXPECT_EQ(AccessibilityElementPayload::tree({e}).legacyObject().dump(), R"([{"AXLabel":"A"}])");
  EXPECT_TRUE(AccessibilityElementPayload::empty().legacyObject().is_null());
  EXPECT_EQ(AccessibilityElementPayload::empty().elements().size(), 0u);
  EXPECT_EQ(AccessibilityElementPayload::single(e).elements().size(), 1u);
  auto nested = AccessibilityElementPayload::tree({e}).reportingChildren();
  EXPECT_EQ(nested.legacyObject().dump(), R"([{"AXLabel":"A","children":[]}])");
}

TEST(Values, ConstructorsRefuseWhatCannotBeWritten) {
  // The display is refused for a rotation of 45 or for a scale that is zero, negative or infinite,
  // whereas 270 at scale 3 passes below.
  EXPECT_FALSE(AccessibilityDisplayInfo::make(std::nullopt, 2, 45));
  EXPECT_FALSE(AccessibilityDisplayInfo::make(std::nullopt, 0, 0));
  EXPECT_FALSE(AccessibilityDisplayInfo::make(std::nullopt, -1, 0));
  EXPECT_FALSE(AccessibilityDisplayInfo::make(std::nullopt, inf, 0));
  // An empty id is refused, but a missing one is fine and simply leaves unique_id out of the JSON.
  EXPECT_FALSE(AccessibilityDisplayInfo::make("", 2, 0));
  auto display = AccessibilityDisplayInfo::make(std::nullopt, 3, 270);
  ASSERT_TRUE(display);
  EXPECT_EQ(json(*display).dump(), R"({"rotation":270,"scale":3.0})");

  EXPECT_FALSE(AccessibilityScreenInfo::make(inf, 10));
  EXPECT_FALSE(AccessibilityScreenInfo::make(10, nan));
  // A width of zero is accepted by make() but not by fromBounds().
  EXPECT_TRUE(AccessibilityScreenInfo::make(0, 10));
  EXPECT_FALSE(AccessibilityScreenInfo::fromBounds(0, 10));
  EXPECT_EQ(json(*AccessibilityScreenInfo::make(390, 844, display)).dump(),
            R"({"coordinate_space":"screen","display":{"rotation":270,"scale":3.0},"height":844.0,"width":390.0})");

  EXPECT_FALSE(AccessibilityPoint::make(nan, 1));
  EXPECT_EQ(AccessibilityFrame::make(0, 0, inf, 1).rect(), std::nullopt);
  // A descriptor keeps a NaN coordinate and writes it as null, although a point cannot be made
  // from one.
  EXPECT_EQ(json(AccessibilityTargetDescriptor::point(nan, 7)).dump(),
            R"({"kind":"point","match_key":null,"pid":null,"value":null,"x":null,"y":7.0})");
}

TEST(Values, ReasonsAreReportedMostSpecificFirst) {
  auto ordered = mostSpecificFirst({R::of(R::Kind::notHittable), R::of(R::Kind::occluded), R::of(R::Kind::hidden)});
  std::vector<R::Kind> kinds;
  for (const auto& r : ordered) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector{R::Kind::occluded, R::Kind::hidden, R::Kind::notHittable}));
  EXPECT_EQ(json(R::of(R::Kind::occluded)).dump(), R"({"kind":"occluded"})");
}

TEST(Values, BackendNamesConvertExactly) {
  using QZSimulatorBridgeProtocol::fromRawValue;
  EXPECT_EQ(fromRawValue<UIAutomationBackendName>("axbridge-oneshot"), UIAutomationBackendName::axBridgeOneShot);
  // Neither a part of a valid name nor the empty string is matched to the nearest backend.
  for (const char* bad : {"AX", "axbridge", ""}) EXPECT_FALSE(fromRawValue<UIAutomationBackendName>(bad)) << bad;
}

// At the top level a missing value and a null pointer both convert to no value. Inside an array or
// a dictionary a null pointer becomes an explicit null, so positions and keys are kept. Integers
// widen to 64 bits and floats to double; 1.5 is exact in both, so plain equality holds, and 1 <<
// 40 would show any cut to 32 bits.
TEST(Values, UntypedValuesConvert) {
  using QZSimulatorBridgeProtocol::BridgeAXPlatformDictionary;
  struct Case {
    std::optional<std::any> in;
    std::optional<V> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::any(nullptr), std::nullopt},
      {std::any(AXPlatformNumber{true}), V{true}},
      {std::any(AXPlatformNumber{1.5f}), V{1.5}},
      {std::any(AXPlatformNumber{std::int8_t{3}}), V{std::int64_t{3}}},
      {std::any(AXPlatformNumber{std::int64_t{1} << 40}), V{std::int64_t{1} << 40}},
      {std::any(std::string("x")), V{std::string("x")}},
      {std::any(std::vector<std::any>{std::string("a"), nullptr}), V{V::Array{V{std::string("a")}, V{V::Null{}}}}},
      {std::any(BridgeAXPlatformDictionary{{std::string("k"), nullptr}}), V{V::Object{{"k", V{V::Null{}}}}}},
      {std::any(AXPlatformDescribed{"<thing>"}), V{std::string("<thing>")}},
  };
  // The index in the message tells which row of the table failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(attributeValue(cases[i].in), cases[i].out) << i;
  EXPECT_EQ(json(V{inf}).dump(), "null");
}

TEST(Keys, RequestedArgumentsAndReadPlans) {
  using A = AXReadPlan::Attribute;
  // Unknown names are dropped without an error, and the argument "frame" selects the key
  // frameDict.
  EXPECT_EQ(AXKeySets::requested({"AXLabel", "bogus", "frame"}), (AXKeySet{AXKeys::label, AXKeys::frameDict}));
  EXPECT_EQ(AXKeySets::requested({"AXLabel", "all"}).size(), 23u);
  // Names are matched with their case, so "axlabel" selects nothing.
  EXPECT_TRUE(AXKeySets::requested({"axlabel"}).empty());
  EXPECT_TRUE(AXKeySets::acceptsArgument("all"));
  EXPECT_TRUE(AXKeySets::acceptsArgument("occluded_by"));
  EXPECT_FALSE(AXKeySets::acceptsArgument("occludedBy"));
  // One more than the 23 keys that "all" selects, since "all" is itself an accepted argument.
  EXPECT_EQ(AXKeySets::allArgumentStrings().size(), 24u);
  EXPECT_EQ(AXKeySets::defaultSet().size(), 16u);

  // A read plan lists what has to be fetched, which can differ from the keys: the type is worked
  // out from the role.
  EXPECT_EQ(AXReadPlan::forKeys({AXKeys::type}, std::nullopt).attributes, std::set{A::role});
  EXPECT_EQ(AXReadPlan::forKeys({AXKeys::occludedBy}, std::nullopt).attributes,
            (std::set{A::hittability, A::explainedBy}));
  // These keys need no fetched attribute, so asking for them alone leaves the set empty.
  EXPECT_TRUE(AXReadPlan::forKeys({AXKeys::frame, AXKeys::pid, AXKeys::isRemote}, 3).attributes.empty());
  EXPECT_EQ(AXReadPlan::searching(AXSearchableKey::uniqueID, 0), (AXReadPlan{{A::identifier}, 0}));
  // Zero and no value in the second field are different plans, so they must not compare equal.
  EXPECT_NE((AXReadPlan{{}, 0}), (AXReadPlan{{}, std::nullopt}));
}

TEST(Queries, DescribeThemselvesAndKeepOnlyTheTargetInDescriptors) {
  EXPECT_EQ(AccessibilityElementQuery::point(100, 20.5).description(), "the element at (100.0, 20.5)");
  EXPECT_EQ(AccessibilityElementQuery::marker("Button", AXSearchableKey::roleDescription, 3, true).description(),
            "the element whose role_description contains \"Button\" (ignoring case)");
  EXPECT_EQ(AccessibilityElementQuery::application(12).description(), "the application with pid 12");
  EXPECT_EQ(AccessibilityElementQuery::frontmost().description(), "the frontmost application");

  auto shallow = AccessibilityElementQuery::marker("OK", AXSearchableKey::label, 1);
  auto deep = AccessibilityElementQuery::marker("OK", AXSearchableKey::label, 9);
  EXPECT_NE(shallow, deep);
  // The queries differ only in their fourth argument. The descriptor drops it, so two searches for
  // the same target give equal descriptors.
  EXPECT_EQ(shallow.targetDescriptor(), deep.targetDescriptor());
  EXPECT_EQ(json(shallow.targetDescriptor()).dump(),
            R"({"kind":"marker","match_key":"AXLabel","pid":null,"value":"OK","x":null,"y":null})");
}

TEST(Queries, SearchableValuesReadTextOnly) {
  AccessibilityDocumentElement e;
  // A number is not turned into the text "5" for searching, so this value cannot be found.
  e.value = tri<V>(V{std::int64_t{5}});
  e.role = tri<std::string>("AXButton");
  e.type = tri<std::string>("Button");
  e.label = tri<std::string>(std::nullopt);
  EXPECT_EQ(e.searchableValue(AXSearchableKey::value), std::nullopt);
  EXPECT_EQ(e.searchableValue(AXSearchableKey::role), "AXButton");
  EXPECT_EQ(e.searchableValue(AXSearchableKey::label), std::nullopt);

  AXElementSnapshot s;
  s.value = V{true};
  EXPECT_EQ(s.searchableValue(AXSearchableKey::value), std::nullopt);
  // In a snapshot the searchable text of the value comes from its own field, and the boolean
  // beside it is ignored.
  s.stringValue = "on";
  EXPECT_EQ(s.searchableValue(AXSearchableKey::value), "on");
}

TEST(Snapshots, ALongExplainingChainIsReleased) {
  auto head = std::make_shared<AXElementSnapshot>();
  // A plain pointer is enough to walk along, since head owns the whole chain through the links. It
  // must not be used after the reset.
  auto* link = head.get();
  for (int i = 0; i < 200000; ++i) {
    link->explainedBy = std::make_shared<AXElementSnapshot>();
    link = link->explainedBy.get();
  }
  head.reset();  // would overflow the stack if released recursively
  SUCCEED();
}

}  // namespace
}  // namespace QZSimulatorAX

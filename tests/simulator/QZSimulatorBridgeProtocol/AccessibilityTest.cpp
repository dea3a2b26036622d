/*
 * Checks how accessibility nodes, answers and requests turn into JSON text and back, and which
 * input is refused on the way. Most decoding tests are tables that pass JSON through readOutcome,
 * which yields either the re-encoded value or an error text, and compare that with the expected
 * outcome. Other tests build values directly to check limits, retry rules and the lookup of raw
 * numbers and names. The tests share no state, so their order does not matter.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Decoding.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

namespace QZSimulatorBridgeProtocol {
namespace {

// Quoted digits stay a string and 12 becomes an integer, not a double. 9223372036854775808 is one
// more than the largest int64, so it falls through to double.
TEST(BridgeAXNodeTest, ScalarsReadAsTheFirstKindThatFits) {
  struct Case {
    std::string json;
    std::optional<BridgeAXScalar> expected;
  };
  const Case cases[] = {
      {R"("12")", BridgeAXScalar{std::string("12")}},
      {"12", BridgeAXScalar{std::int64_t{12}}},
      {"12.5", BridgeAXScalar{12.5}},
      {"true", BridgeAXScalar{true}},
      {"9223372036854775808", BridgeAXScalar{9223372036854775808.0}},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty when decoding throws, so an expected nullopt stands for a refused text such as
    // null or an array.
    std::optional<BridgeAXScalar> got;
    try {
      got = fromJSONText<BridgeAXScalar>(c.json);
    } catch (const BridgeDecodingError&) {}
    EXPECT_EQ(got, c.expected) << c.json;
  }
  // The kind takes part in equality: an integer 1 and a double 1.0 are different scalars.
  EXPECT_NE(BridgeAXScalar{std::int64_t{1}}, BridgeAXScalar{1.0});
}

TEST(BridgeAXNodeTest, NodesRoundTripWithTheirExplanation) {
  EXPECT_EQ(toJSONText(BridgeAXNode{}), "{}");
  BridgeAXNode child;
  child.label = BridgeAXScalar{std::string("OK")};
  // Present but empty, which is not the same as a missing list; the round trip has to keep it that
  // way.
  child.children = std::vector<BridgeAXNode>{};
  BridgeAXNode explanation;
  explanation.children = std::vector{child};
  BridgeAXNode node;
  node.xcTraits = 0;
  // The largest uint64 has to be printed digit for digit. Passing it through a signed integer or a
  // double would change the identity.
  node.elementIdentity = std::numeric_limits<std::uint64_t>::max();
  // JSON has no notation for NaN or infinity, so make drops X and Width, and the text below holds
  // just Y and Height.
  node.frame = BridgeAXRect::make(NAN, 1, INFINITY, 2);
  node.attributeReadFailures = std::map<std::string, std::string>{{"XC_kAXXCAttributeValue", "timed out"}};
  node.setExplainedBy(explanation);
  auto text = toJSONText(node);
  EXPECT_TRUE(contains(text, R"("XC_kAXXCAttributeTraits":0)")) << text;
  EXPECT_TRUE(contains(text, R"("QZElementIdentity":18446744073709551615)")) << text;
  EXPECT_TRUE(contains(text, R"("XC_kAXXCAttributeFrame":{"Height":2.0,"Y":1.0})")) << text;
  EXPECT_EQ(fromJSONText<BridgeAXNode>(text), node);

  // A copied node owns its explanation: replacing it in the copy must leave the one in the
  // original untouched.
  BridgeAXNode copy = node;
  copy.setExplainedBy(BridgeAXNode{});
  EXPECT_EQ(*node.explainedBy(), explanation);
}

// A null counts as absent, and an unknown key is ignored. Keys are case-sensitive, so "DisplayID"
// is not "DisplayId" and a frame with "x" and "y" decodes as empty. A known key with a wrong type
// or range fails, and the error path names the child's index, as in "Children.0.QZIsEnabled".
TEST(BridgeAXNodeTest, Decoding) {
  struct Case {
    std::string json;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"XC_kAXXCAttributeLabel": null})", "{}"},
      {R"({"XC_kAXXCAttributeIsVisible": "true"})", "error: typeMismatch"},
      {R"({"XC_kAXXCAttributeWindowDisplayId": -1})", "error: dataCorrupted"},
      {R"({"XC_kAXXCAttributeWindowDisplayID": 1})", "{}"},
      {R"({"XC_kAXXCAttributeFrame": {"x": 1, "y": 2}})", R"({"XC_kAXXCAttributeFrame":{}})"},
      {R"({"XC_kAXXCAttributeChildren": [{"QZIsEnabled": 1}]})", "XC_kAXXCAttributeChildren.0.QZIsEnabled"},
  };
  for (const auto& c : cases) {
    auto got = readOutcome<BridgeAXNode>(c.json);
    // An expected text that begins with a brace must match in full, so that a surplus or lost
    // field shows up. Anything else is a fragment to be found in the error.
    EXPECT_TRUE(got == c.outcome || (c.outcome[0] != '{' && contains(got, c.outcome))) << c.json << " -> " << got;
  }
}

TEST(BridgeAXAnswerTest, Decoding) {
  struct Case {
    std::string json;
    std::string outcome;
  };
  // An answer needs exactly one known case key: both "tree" with "failure" and a lone "other" are
  // refused. Optional parts may be missing, but once present they must be complete, so an
  // "automation" without "asserted" fails. Empty objects such as "phases" survive re-encoding
  // instead of vanishing. The pid 2147483648 is one past the int32 maximum and is rejected, not
  // wrapped.
  const Case cases[] = {
      {R"({"failure": {"reason": {}}})", R"({"failure":{"reason":{}}})"},
      {R"({"failure": {"reason": {"error": null, "error_kind": "bad_request"}}})",
       R"({"failure":{"reason":{"error_kind":"bad_request"}}})"},
      {R"({"tree": {"response": {}}, "failure": {"reason": {}}})", "Invalid number of keys found, expected one."},
      {R"({"other": {}})", "Invalid number of keys found, expected one."},
      {R"({"tree": {}})", "No value associated with key \"response\""},
      {R"({"tree": {"response": {"tree": {}, "pid": 1}}})", "No value associated with key \"truncated\""},
      {R"({"tree": {"response": {"tree": {}, "pid": 1, "truncated": false, "automation": {"enabled": true}}}})",
       "No value associated with key \"asserted\""},
      {R"({"tree": {"response": {"tree": {}, "pid": 1, "truncated": false, "phases": {}}}})",
       R"({"tree":{"response":{"phases":{},"pid":1,"tree":{},"truncated":false}}})"},
      {R"({"tree": {"response": {"tree": {}, "pid": 1, "truncated": false, "modal": {"kind": "alert", "elementType": "x"}}}})",
       "error: dataCorrupted"},
      {R"({"hitTest": {"response": {"empty": {}}}})", R"({"hitTest":{"response":{"empty":{}}}})"},
      {R"({"write": {"response": {"written": {"pid": 2147483648}}}})", "error: dataCorrupted"},
      {R"({"settingSnapshot": {"snapshot": {"setting": "voiceover"}}})",
       "No value associated with key \"otherSettings\""},
      {R"({"settingSnapshot": {"snapshot": {"setting": "voiceover", "otherSettings": {"reduce-motion": {"failure": {"reason": {"error": "x"}}}}}}})",
       R"({"settingSnapshot":{"snapshot":{"otherSettings":{"reduce-motion":{"failure":{"reason":{"error":"x"}}}},"setting":"voiceover"}}})"},
      {R"({"quiescence": {"event": {"state": {"state": "quiet", "busySignals": [], "pid": 812}}}})",
       R"({"quiescence":{"event":{"state":{"busySignals":[],"pid":812,"state":"quiet"}}}})"},
      {R"({"quiescence": {"event": {"state": {"state": "quiet", "pid": 812}}}})",
       "No value associated with key \"busySignals\""},
      {R"({"quiescence": {"event": {"targetChanged": {"pid": 1}, "state": {}}}})",
       "Invalid number of keys found, expected one."},
      {R"({"displays": {"inventory": {"displayScopedInteractions": true, "displayScopedTrees": true, "displayScopedQuiescence": true}}})",
       "No value associated with key \"displays\""},
  };
  for (const auto& c : cases) {
    auto got = readOutcome<BridgeAXAnswer>(c.json);
    EXPECT_TRUE(got == c.outcome || (c.outcome[0] != '{' && contains(got, c.outcome))) << c.json << " -> " << got;
  }
  // A failure without any details is still a failure.
  EXPECT_FALSE(fromJSONText<BridgeAXAnswer>(R"({"failure": {"reason": {}}})").succeeded());
  // Which case is held matters: a write that reports pid 0 is not equal to an empty result.
  EXPECT_NE(BridgeAXWriteResponse{BridgeAXWriteResponse::Written{0}},
            BridgeAXWriteResponse{BridgeAXWriteResponse::Empty{}});
}

TEST(BridgeAXAnswerTest, DisplayInventoryValidity) {
  // Makes count displays with the ids d0, d1 and so on and the numbers 1, 2 and so on, then
  // overwrites the first one. A test can thus spoil a single entry or make it collide with the
  // second.
  auto inventory = [](std::size_t count, std::string firstID = "d0", std::uint32_t firstNumber = 1) {
    BridgeAXDisplayInventory i{true, true, true, {}};
    for (std::size_t n = 0; n < count; ++n)
      i.displays.push_back({"d" + std::to_string(n), static_cast<std::uint32_t>(n + 1)});
    // With no displays there is no first entry to replace.
    if (count > 0) i.displays[0] = {firstID, firstNumber};
    return i;
  };
  // An inventory may be empty and may hold up to 32 displays; 33 is too many. An id has 1 to 1024
  // characters, and a display number may not be 0.
  EXPECT_TRUE(inventory(0).isValid());
  EXPECT_TRUE(inventory(32).isValid());
  EXPECT_TRUE(inventory(2, std::string(1024, 'u')).isValid());
  EXPECT_FALSE(inventory(33).isValid());
  EXPECT_FALSE(inventory(2, "").isValid());
  EXPECT_FALSE(inventory(2, std::string(1025, 'u')).isValid());
  EXPECT_FALSE(inventory(2, "x", 0).isValid());
  // The second display is always d1 with number 2, so these two inventories repeat a number and an
  // id. Either duplicate makes the inventory invalid.
  EXPECT_FALSE(inventory(2, "x", 2).isValid());
  EXPECT_FALSE(inventory(2, "d1").isValid());
}

TEST(BridgeAXRequestTest, VerbsRetriesAndValueLists) {
  namespace R = BridgeAXRequests;
  // Setting a value is idempotent, yet the request may still not be retried: mayRetry does not
  // follow from isIdempotent.
  BridgeAXWriteRequest set{BridgeAXWriteRequest::SetValue{"v"}, 0, 0, {}, {}, {}, {}};
  EXPECT_EQ(rawValue(BridgeAXRequest{R::Write{set}}.verb()), "setvalue");
  EXPECT_TRUE(set.isIdempotent());
  EXPECT_FALSE(BridgeAXRequest{R::Write{set}}.mayRetry());
  EXPECT_TRUE(BridgeAXRequest{R::Displays{}}.mayRetry());
  EXPECT_FALSE(BridgeAXRequest{R::Quiescence{}}.mayRetry());

  // Names match by exact case, and raw values without a client give nullopt instead of a default.
  EXPECT_EQ(BridgeAXClientTypes::fromName("voiceOver"), BridgeAXClientType::voiceOver);
  EXPECT_EQ(BridgeAXClientTypes::fromName("VoiceOver"), std::nullopt);
  EXPECT_EQ(BridgeAXClientTypes::requestingClientFromRawValue(9), std::nullopt);
  EXPECT_EQ(BridgeAXClientTypes::requestingClientFromRawValue(10), BridgeAXRequestingClient::fullKeyboardAccess);
  EXPECT_EQ(fromRawValue<BridgeAXWire::Verb>("hitTest"), std::nullopt);
  // Turns a request field into a flag followed by its value. The verb has no flag of its own, so
  // it yields an empty list.
  EXPECT_EQ(BridgeAXWire::argument(BridgeAXWire::Request::busyThresholdMs, "50"),
            (std::vector<std::string>{"--busy-threshold-ms", "50"}));
  EXPECT_TRUE(BridgeAXWire::argument(BridgeAXWire::Request::verb, "x").empty());

  EXPECT_TRUE(contains(
      readOutcome<BridgeAXRequest>(
          R"({"read": {"pid": 1, "options": {"maxNodes": 1, "explainUnreachable": false, "traversal": "semantic", "clientType": 0}}})"),
      "No value associated with key \"maxDepth\""));
  EXPECT_TRUE(contains(readOutcome<BridgeAXRequest>(R"({"hitTest": {"x": 1, "y": 1, "clientType": 12}})"),
                       "error: dataCorrupted"));
  EXPECT_TRUE(contains(
      readOutcome<BridgeAXRequest>(
          R"({"read": {"pid": 1, "options": {"maxDepth": 1, "maxNodes": 1, "explainUnreachable": false, "traversal": "Semantic", "clientType": 0}}})"),
      "error: dataCorrupted"));
  // A coordinate that is not a number makes encoding throw here, unlike the node frame above,
  // which leaves such a value out.
  EXPECT_THROW(toJSONText(BridgeAXRequest{R::HitTest{NAN, 0, {}, {}, {}, {}}}), BridgeEncodingError);
}

TEST(BridgeAXTranslatorTest, NumbersAndNames) {
  using namespace BridgeAXTranslatorAttributes;
  // The raw numbers have gaps: 59 and 62 name no attribute although 60 does, so a check of the
  // range alone would not be enough.
  EXPECT_EQ(fromRawValue(59), std::nullopt);
  EXPECT_EQ(fromRawValue(62), std::nullopt);
  EXPECT_EQ(fromRawValue(60), BridgeAXTranslatorAttribute::rawElementData);
  EXPECT_EQ(fromRawValue(129), BridgeAXTranslatorAttribute::applicationOrientation);
  EXPECT_EQ(fromRawValue(130), std::nullopt);
  // Pins the numbers themselves. An enumerator added in the wrong place would shift those after it
  // and make a request ask for another attribute.
  EXPECT_EQ(static_cast<int>(BridgeAXTranslatorAttribute::visiblePoint), 112);
  EXPECT_EQ(static_cast<int>(BridgeAXTranslatorAttribute::memoryAddress), 128);
  EXPECT_EQ(static_cast<int>(BridgeAXTranslatorAttribute::traits), 77);
  EXPECT_EQ(static_cast<int>(BridgeAXTranslatorAttribute::label), 33);
  EXPECT_EQ(allCases().size(), 128u);
  EXPECT_EQ(BridgeAXTranslatorRequestTypes::fromRawValue(3), std::nullopt);
  EXPECT_EQ(BridgeAXTranslatorRoles::name(BridgeAXTranslatorRole::popUpButton), "PopUpButton");
  EXPECT_EQ(BridgeAXTranslatorRoles::roleFromRawValue(21), BridgeAXTranslatorRole::grid);
  EXPECT_EQ(BridgeAXTranslatorRoles::subroleFromRawValue(7), std::nullopt);

  // Integer keys count whether they are long long or int, here 33 for the label and 45 for the
  // role. The string key "45" is not converted, so its value 1 does not take the place of "role".
  BridgeAXPlatformDictionary result{{33LL, std::string("OK")}, {std::string("45"), 1}, {45, std::string("role")}};
  auto answer = BridgeAXTranslatorAnswer::fromResultData(std::any(result));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::any_cast<std::string>(*(*answer)[BridgeAXTranslatorAttribute::label]), "OK");
  EXPECT_EQ(std::any_cast<std::string>(*(*answer)[BridgeAXTranslatorAttribute::role]), "role");
  // An attribute missing from the result reads as a null pointer, so callers have to check before
  // they dereference.
  EXPECT_EQ((*answer)[BridgeAXTranslatorAttribute::value], nullptr);
  // Result data that holds something other than a dictionary gives no answer at all, not an empty
  // one.
  EXPECT_EQ(BridgeAXTranslatorAnswer::fromResultData(std::any(std::vector<int>{1})), std::nullopt);
}

}  // namespace
}  // namespace QZSimulatorBridgeProtocol

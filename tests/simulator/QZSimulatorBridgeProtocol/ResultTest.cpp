/*
 * Checks how a bridge result prints its answers, how its views select one of them, and how it
 * reads back from JSON. Output comes in two forms: jsonLines gives one JSON line per answer, and
 * reportedOutput puts the error text in front of those lines. The remaining tests cover property
 * list conversion, decoding of optional and invalid fields, and the helpers that build
 * notification and health records.
 */
#include <gtest/gtest.h>

#include "HostilePropertyList.hpp"

#include "Decoding.hpp"
#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"

namespace QZSimulatorBridgeProtocol {
namespace {

TEST(BridgeResultTest, ReportedOutput) {
  BridgeAnswer locked{BridgeLockScreenState{true}};
  struct Case {
    BridgeResult result;
    std::string jsonLines;
    std::string reported;
  };
  // An error alone is reported without a newline, but one is added when answer lines follow. An
  // empty error counts as no error, so no blank line is printed. Snapshot bytes print as a quoted
  // base64 string: 0, 1, 2 become "AAEC", and an empty snapshot still gets its own line of "".
  const Case cases[] = {
      {{0, std::nullopt, {}}, "", ""},
      {{2, "denied", {}}, "", "denied"},
      {{0, "denied", {locked}}, "{\"locked\":true}\n", "denied\n{\"locked\":true}\n"},
      {{0, "", {locked}}, "{\"locked\":true}\n", "{\"locked\":true}\n"},
      {{0,
        std::nullopt,
        {BridgeAnswer{BridgeDynamicStoreSnapshot{}}, BridgeAnswer{BridgeDynamicStoreSnapshot{{0, 1, 2}}}}},
       "\"\"\n\"AAEC\"\n",
       "\"\"\n\"AAEC\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.jsonLines(), c.jsonLines);
    EXPECT_EQ(c.result.reportedOutput(), c.reported);
  }
}

TEST(BridgeResultTest, ViewsPickTheFirstAnswerOfTheirKind) {
  // The keys are given as b, a and come back as a, b, so the line's text does not depend on the
  // order of insertion.
  auto network = BridgeNetworkConfiguration::make(Json{{"b", 1}, {"a", Json::array({"x", 2.5})}});
  EXPECT_EQ(network.jsonLine(), R"({"a":["x",2.5],"b":1})");
  BridgeResult result{0, std::nullopt, {BridgeAnswer{network}}};
  // The network answer holds property list bytes too, but it is another kind of answer, so this
  // view skips it. Of the two snapshots added next, the earlier one wins.
  EXPECT_EQ(result.propertyList(), std::nullopt);
  result.answers.push_back({BridgeDynamicStoreSnapshot{{1}}});
  result.answers.push_back({BridgeDynamicStoreSnapshot{{2}}});
  EXPECT_EQ(result.propertyList(), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(result.accessibility(), std::nullopt);

  // The two refusals differ in type: a top-level value of the wrong kind is a protocol error,
  // while a null inside a dictionary is a property list error, as property lists have no null.
  EXPECT_THROW(BridgeNetworkConfiguration::make(Json::binary({1, 2})), BridgeProtocolError);
  EXPECT_THROW(BridgeNetworkConfiguration::make(Json{{"a", nullptr}}), BridgePropertyListError);
}

// The guest's bytes are read by the bounded reader: a list libplist would
// abort on is refused, and printing the result says so.
TEST(BridgeResultTest, ANetworkConfigurationLibplistCannotTakeIsRefused) {
  auto hostile = SimulatorTests::hostilePropertyList();
  // Building the value from raw bytes does not parse them, so it succeeds even here. The refusal
  // comes when a line is printed, and it passes through the result's jsonLines unchanged.
  BridgeNetworkConfiguration network{std::vector<std::uint8_t>(hostile.begin(), hostile.end())};
  EXPECT_THROW(network.jsonLine(), BridgePropertyListError);
  BridgeResult result{0, std::nullopt, {BridgeAnswer{network}}};
  EXPECT_THROW(result.jsonLines(), BridgePropertyListError);
}

TEST(BridgeResultTest, Decoding) {
  struct Case {
    std::string json;
    std::string outcome;
  };
  // A null optional field reads as absent and is dropped on re-encoding, as are unknown keys such
  // as "note". An unknown completionStatus or an authorizationStatus of -1 fails the whole result
  // instead of being skipped. Rows without an "error: " prefix name just the part of the message
  // that matters.
  const Case cases[] = {
      {R"({"answers": [], "exitCode": 0, "error": null})", R"({"answers":[],"exitCode":0})"},
      {R"({"exitCode": 0})", "No value associated with key \"answers\""},
      {R"({"answers": [{"health": {}}], "exitCode": 0})", "No value associated with key \"answer\""},
      {R"({"answers": [{"lockScreen": {"state": {"locked": false}, "note": 1}}], "exitCode": 0})",
       R"({"answers":[{"lockScreen":{"state":{"locked":false}}}],"exitCode":0})"},
      {R"({"answers": [{"health": {"answer": {"action": "list", "bundleID": "b", "ok": true, "completionStatus": "late"}}}], "exitCode": 0})",
       "error: dataCorrupted"},
      {R"({"answers": [{"health": {"answer": {"action": "list", "bundleID": "b", "ok": true, "records": null}}}], "exitCode": 0})",
       R"({"answers":[{"health":{"answer":{"action":"list","bundleID":"b","ok":true}}}],"exitCode":0})"},
      {R"({"answers": [{"notificationSettings": {"settings": {"bundleID": "b", "found": true, "authorizationStatus": -1}}}], "exitCode": 0})",
       "error: dataCorrupted"},
      {R"({"answers": [{"deliveredNotification": {"notification": {"bundleID": "b", "identifier": "i", "title": "t", "subtitle": "s", "body": "x", "threadIdentifier": "h"}}}], "exitCode": 0})",
       R"({"answers":[{"deliveredNotification":{"notification":{"body":"x","bundleID":"b","identifier":"i","subtitle":"s","threadIdentifier":"h","title":"t"}}}],"exitCode":0})"},
  };
  for (const auto& c : cases) {
    auto got = readOutcome<BridgeResult>(c.json);
    EXPECT_TRUE(got == c.outcome || (c.outcome[0] != '{' && contains(got, c.outcome))) << c.json << " -> " << got;
  }
}

TEST(BridgeResultTest, RecordConstructors) {
  // Absent settings are written as found false with no other fields, and that text reads back as
  // nullopt.
  auto missing = BridgeNotificationSettings::make("b", std::nullopt);
  EXPECT_EQ(toJSONText(missing), R"({"bundleID":"b","found":false})");
  EXPECT_EQ(fromJSONText<BridgeNotificationSettings>(toJSONText(missing)).settings(), std::nullopt);
  auto partial =
      fromJSONText<BridgeNotificationSettings>(R"({"bundleID":"b","found":true,"allowsNotifications":true})");
  // Being found is not enough: with just one of the settings present, the record yields nullopt
  // instead of a half-filled value.
  EXPECT_EQ(partial.settings(), std::nullopt);

  // A timeout sets ok to false and marks completionStatus, whereas the unresolved answer below has
  // no completionStatus and lists the types instead.
  EXPECT_EQ(toJSONText(BridgeHealthAnswer::timedOut(BridgeHealthAnswer::Action::list, "b", "late")),
            R"({"action":"list","bundleID":"b","completionStatus":"timedOut","error":"late","ok":false})");
  EXPECT_EQ(
      toJSONText(BridgeHealthAnswer::nothingResolved(BridgeHealthAnswer::WriteAction::revoke, "b", {"X"})),
      R"({"action":"revoke","bundleID":"b","error":"no resolvable HK types in request","ok":false,"unresolvedTypes":["X"]})");
}

}  // namespace
}  // namespace QZSimulatorBridgeProtocol

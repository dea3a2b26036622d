/*
 * Checks that bridge commands survive the trip to JSON and back, that their text form stays fixed,
 * and that each is rightly marked as repeatable or not. everyCommand supplies the commands for the
 * round trip, using options and ax to build the nested accessibility requests. The other tests pin
 * exact texts, feed good and malformed JSON to the decoder, and check the equality that the round
 * trip depends on.
 */
#include <gtest/gtest.h>

#include "Decoding.hpp"
#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"

namespace QZSimulatorBridgeProtocol {
namespace {

using namespace BridgeCommands;
namespace R = BridgeAXRequests;

// Fills optional fields such as the attribute list as well as the limits, so that the round trip
// of the read requests covers them too.
BridgeAXReadOptions options() {
  BridgeAXReadOptions o;
  o.maxDepth = 3;
  o.maxNodes = 50;
  o.attributes = std::vector{BridgeAXWire::Node::label, BridgeAXWire::Node::frame};
  o.traversal = BridgeAXTraversal::semantic;
  o.automationMode = true;
  o.clientType = BridgeAXClientType::xctest;
  return o;
}

// Wraps one request case; command() then turns the request into a BridgeCommand.
BridgeAXRequest ax(BridgeAXRequest::Case c) { return BridgeAXRequest{std::move(c)}; }

// Every command and action, with whether a failed exchange may be repeated.
struct Row {
  BridgeCommand command;
  bool mayRetry;
};

// Queries such as list, snapshot, state and read may be repeated, and commands that change
// something may not, even when they set a fixed value. Setting changes and quiescence are also
// marked false. The list is written by hand, so a new command needs its own row here to be
// covered.
std::vector<Row> everyCommand() {
  // The two writes complement each other: press names a pid and leaves the later optional fields
  // empty, while set leaves out the pid and fills the others. Between them each optional field is
  // tested both present and absent.
  BridgeAXWriteRequest press{BridgeAXWriteRequest::Perform{BridgeAXWire::Action::press},
                             120.5,
                             300,
                             812,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt};
  BridgeAXWriteRequest set{BridgeAXWriteRequest::SetValue{"hello"},
                           1,
                           2,
                           std::nullopt,
                           BridgeAXWriteAssertion{BridgeAXWire::Node::identifier, "field"},
                           2,
                           std::vector{BridgeAXWire::Node::value}};
  return {
      {{ClearContacts{}}, false},
      {{ClearPhotos{}}, false},
      {{DNS{DNS::List{}}}, true},
      {{DNS{DNS::Set{{"1.1.1.1", "8.8.8.8"}}}}, false},
      {{DNS{DNS::Clear{}}}, false},
      {{DynamicStore{DynamicStore::Snapshot{"State:/Network"}}}, true},
      {{DynamicStore{DynamicStore::Restore{"State:/Network", {0, 1, 2, 255}}}}, false},
      {{Proxy{Proxy::List{}}}, true},
      {{Proxy{Proxy::Set{"proxy.local", -1, Proxy::Kind::socks}}}, false},
      {{Proxy{Proxy::Clear{}}}, false},
      {{Notifications{Notifications::List{}}}, true},
      {{Notifications{Notifications::List{"com.example.App"}}}, true},
      {{Notifications{Notifications::Approve{"com.example.App"}}}, false},
      {{Notifications{Notifications::Revoke{"com.example.App"}}}, false},
      {{Notifications{Notifications::Delivered{"com.example.App"}}}, true},
      {{Notifications{Notifications::ClearDelivered{"com.example.App"}}}, false},
      {{Health{Health::List{"com.example.App"}}}, true},
      {{Health{Health::Clear{"com.example.App"}}}, false},
      {{Health{Health::Approve{"com.example.App", {"HKQuantityTypeIdentifierHeartRate"}}}}, false},
      {{Health{Health::Revoke{"com.example.App", {}}}}, false},
      {{LockScreen{LockScreen::State{}}}, true},
      {{LockScreen{LockScreen::Lock{}}}, false},
      {{LockScreen{LockScreen::Unlock{}}}, false},
      {command(ax(R::Read{812, options(), 2})), true},
      {command(ax(R::ReadFrontmost{10, 20, BridgeAXFrontmostMethod::runningBoard, options(), std::nullopt})), true},
      {command(ax(R::HitTest{1.5, 2.5, std::vector{BridgeAXWire::Node::label}, BridgeAXClientType::voiceOver, 1, 812})),
       true},
      {command(ax(R::Write{press})), false},
      {command(ax(R::Write{set})), false},
      {command(ax(R::DeviceSettingRead{"reduce-motion"})), true},
      {command(ax(R::DeviceSettingWrite{"voiceover", true})), false},
      {command(ax(R::DeviceSettingChanges{"button-shapes"})), false},
      {command(ax(R::Quiescence{812, 20, 250, 1, BridgeAXFrontmostMethod::windowServer, 0, 0})), false},
      {command(ax(R::Quiescence{})), false},
      {command(ax(R::Displays{})), true},
      {{Ping{}}, true},
      {{Shutdown{}}, false},
  };
}

TEST(BridgeCommandTest, EveryCommandRoundTripsAndIsClassified) {
  for (const auto& row : everyCommand()) {
    auto text = toJSONText(row.command);
    // Adds the JSON to a failure message, since the loop would otherwise not tell which row
    // failed.
    SCOPED_TRACE(text);
    // Compares commands, not texts, so it is only as strict as their equality, which the last test
    // of the file checks.
    EXPECT_EQ(fromJSONText<BridgeCommand>(text), row.command);
    EXPECT_EQ(row.command.mayRetry(), row.mayRetry);
  }
}

// Whole texts are compared because the other end reads this exact form. Keys come out in
// alphabetical order, "kind" before "port" although the port is given first. Optional fields that
// are empty are left out, and a whole coordinate keeps its fraction, as in 300.0.
TEST(BridgeCommandTest, WireForms) {
  EXPECT_EQ(toJSONText(BridgeCommand{Proxy{Proxy::Set{"h", 8080, Proxy::Kind::socks}}}),
            R"({"proxy":{"action":{"set":{"host":"h","kind":"socks","port":8080}}}})");
  EXPECT_EQ(toJSONText(BridgeCommand{Notifications{Notifications::List{}}}),
            R"({"notifications":{"action":{"list":{}}}})");
  // Bytes travel as base64 text: 0, 1, 2 becomes "AAEC".
  EXPECT_EQ(toJSONText(BridgeCommand{DynamicStore{DynamicStore::Restore{"k", {0, 1, 2}}}}),
            R"({"dynamicStore":{"action":{"restore":{"key":"k","snapshot":"AAEC"}}}})");
  EXPECT_EQ(
      toJSONText(
          command(ax(R::Write{BridgeAXWriteRequest{BridgeAXWriteRequest::Perform{BridgeAXWire::Action::press}, 120.5,
                                                   300, 812, std::nullopt, std::nullopt, std::nullopt}}))),
      R"({"accessibility":{"action":{"write":{"request":{"kind":{"perform":{"action":"press"}},"pid":812,"x":120.5,"y":300.0}}}}})");
}

TEST(BridgeCommandTest, Decoding) {
  struct Case {
    std::string json;
    std::string outcome;  // the re-encoded command, or part of the error
  };
  // Only known case names are counted, and by exact case: "ping" beside "x" is one, "Ping" is
  // none, and "ping" beside "shutdown" is two. The payload must be an object, so null and true are
  // type mismatches. A port has to be a whole number that fits an int32, which rules out 1.5 and
  // 2147483648, while 0 passes. A null bundleID equals a missing one for "list", but "approve"
  // requires it.
  const Case cases[] = {
      {R"({"ping": {}})", R"({"ping":{}})"},
      {R"({"ping": {"x": 1}})", R"({"ping":{}})"},
      {R"({"ping": {}, "x": 5})", R"({"ping":{}})"},
      {R"({})", "Invalid number of keys found, expected one."},
      {R"({"Ping": {}})", "Invalid number of keys found, expected one."},
      {R"({"ping": {}, "shutdown": {}})", "Invalid number of keys found, expected one."},
      {R"({"ping": null})", "error: typeMismatch"},
      {R"({"ping": true})", "error: typeMismatch"},
      {R"({"dns": {}})", "error: keyNotFound: No value associated with key \"action\""},
      {R"({"dns": {"action": {}}})", "Invalid number of keys found, expected one."},
      {R"({"dns": {"action": {"set": {}}}})", "No value associated with key \"servers\""},
      {R"({"dns": {"action": {"set": {"servers": []}}}})", R"({"dns":{"action":{"set":{"servers":[]}}}})"},
      {R"({"notifications": {"action": {"list": {"bundleID": null}}}})", R"({"notifications":{"action":{"list":{}}}})"},
      {R"({"notifications": {"action": {"approve": {}}}})", "No value associated with key \"bundleID\""},
      {R"({"proxy": {"action": {"set": {"host": "h", "port": 1, "kind": "HTTP"}}}})", "error: dataCorrupted"},
      {R"({"proxy": {"action": {"set": {"host": "h", "port": 2147483648, "kind": "http"}}}})", "error: dataCorrupted"},
      {R"({"proxy": {"action": {"set": {"host": "h", "port": 1.5, "kind": "http"}}}})", "error: dataCorrupted"},
      {R"({"proxy": {"action": {"set": {"host": "h", "port": 0, "kind": "http"}}}})",
       R"({"proxy":{"action":{"set":{"host":"h","kind":"http","port":0}}}})"},
      {R"({"dynamicStore": {"action": {"restore": {"key": "k", "snapshot": "A*=="}}}})", "error: dataCorrupted"},
      {R"({"accessibility": {"action": {"displays": null}}})", "error: typeMismatch"},
      {R"({"accessibility": {"action": {"displays": {"x": 1}, "other": 2}}})",
       R"({"accessibility":{"action":{"displays":{}}}})"},
      {R"({"accessibility": {"action": {"read": {"pid": 1}, "displays": {}}}})",
       "Invalid number of keys found, expected one."},
  };
  for (const auto& c : cases) {
    auto got = readOutcome<BridgeCommand>(c.json);
    // Expected JSON must match exactly, while an error text need only contain the expected part,
    // which keeps the table free of full messages.
    EXPECT_TRUE(got == c.outcome || (c.outcome.find('{') != 0 && contains(got, c.outcome))) << c.json << " -> " << got;
  }
}

// Equality has to look into the payload, down to the last byte of a snapshot. Otherwise the round
// trip above would pass even if data were lost.
TEST(BridgeCommandTest, EqualityComparesPayloadsExactly) {
  BridgeCommand a{DynamicStore{DynamicStore::Restore{"k", {1, 2, 3}}}};
  BridgeCommand b{DynamicStore{DynamicStore::Restore{"k", {1, 2, 4}}}};
  EXPECT_NE(a, b);
  BridgeCommand c{Health{Health::Approve{"b", {"x", "y"}}}};
  BridgeCommand d{Health{Health::Approve{"b", {"y", "x"}}}};
  // The order of a list counts: the same two types in reverse are another command.
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace QZSimulatorBridgeProtocol

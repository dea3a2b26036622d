/*
 * Checks the JSON text that carries bridge requests and responses, and the errors that malformed
 * text produces. Tables pair an input with its expected outcome, where success is the re-encoded
 * JSON and failure is the error's description, so both fit in one column. Requests are decoded and
 * encoded again, while responses are read against the request they answer. The last test pins the
 * exact wire text and the argument list that carries a request.
 */
#include <regex>

#include <gtest/gtest.h>

#include "Decoding.hpp"
#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"

namespace QZSimulatorBridgeProtocol {
namespace {

// Goes through BridgeRequest's own decode and encoded instead of the generic readOutcome, with the
// same "error: " prefix. An exception that is not a BridgeError escapes and fails the test.
std::string requestOutcome(const std::string& text) {
  try {
    return BridgeRequest::decode(text).encoded();
  } catch (const BridgeError& e) {
    return "error: " + e.description();
  }
}

TEST(BridgeEnvelopeTest, RequestsAreCheckedHeadFirst) {
  struct Case {
    std::string json;
    std::string outcome;
  };
  // The version 5 row also carries a malformed command, yet the version error is expected: the
  // version has to be judged before the command is read. Unknown keys beside a known command are
  // dropped, as the "extra" row shows.
  const Case cases[] = {
      {R"({"version": 6, "id": "A", "command": {"ping": {}}})", R"({"command":{"ping":{}},"id":"A","version":6})"},
      {R"({"version": 5, "id": "A", "command": {"bogus": 1}})", "error: unsupportedVersion(5)"},
      {R"({"version": 6, "command": {"ping": {}}})", "error: keyNotFound: No value associated with key \"id\""},
      {R"({"version": "6", "id": "A", "command": {"ping": {}}})", "error: typeMismatch"},
      {R"({"version": 6, "id": "A", "command": {"bogus": {}}})", "Invalid number of keys found, expected one."},
      {R"({"version": 6, "id": "A", "command": {"ping": {}, "extra": 1}})",
       R"({"command":{"ping":{}},"id":"A","version":6})"},
      {R"([1])", "error: typeMismatch"},
      {R"(not json)", "error: dataCorrupted"},
  };
  for (const auto& c : cases) {
    auto got = requestOutcome(c.json);
    // Successes start with '{' and must match exactly. Error rows may give just a part of the
    // message, so they pass when the outcome contains it.
    EXPECT_TRUE(got == c.outcome || (c.outcome[0] != '{' && contains(got, c.outcome))) << c.json << " -> " << got;
  }
}

TEST(BridgeEnvelopeTest, IdentityOfAFailedRequest) {
  // A version of the wrong type does not hide the id, so a failed request can still be answered by
  // name. A missing or non-string id, or unreadable text, gives nullopt instead of an exception.
  EXPECT_EQ(BridgeRequest::identity(R"({"id": "A", "version": "x"})"), "A");
  EXPECT_EQ(BridgeRequest::identity(R"({"id": 5})"), std::nullopt);
  EXPECT_EQ(BridgeRequest::identity(R"({"version": 6})"), std::nullopt);
  EXPECT_EQ(BridgeRequest::identity("\x01garbage"), std::nullopt);
}

TEST(BridgeEnvelopeTest, ResponsesMustAnswerTheirRequest) {
  auto request = BridgeRequest::make({BridgeCommands::Ping{}}, "REQ");
  struct Case {
    std::string json;
    std::string decoded;    // outcome of decode
    std::string validated;  // outcome of validate
  };
  // The two columns differ for version 7 without answers: decode stops at the missing key, while
  // validate gets as far as the version without needing the answers. With answers present both
  // report the version.
  const Case cases[] = {
      {R"({"id":"REQ","result":{"answers":[],"exitCode":0},"version":6})", "ok", "ok"},
      {R"({"result":{"answers":[],"exitCode":0},"version":6})", "mismatchedResponse", "mismatchedResponse"},
      {R"({"id":null,"result":{"answers":[],"exitCode":0},"version":6})", "mismatchedResponse", "mismatchedResponse"},
      {R"({"id":"OTHER","result":{"answers":[],"exitCode":0},"version":6})", "mismatchedResponse",
       "mismatchedResponse"},
      {R"({"id":"REQ","result":{"exitCode":0},"version":7})", "keyNotFound", "unsupportedVersion(7)"},
      {R"({"id":"REQ","result":{"answers":[],"exitCode":0},"version":7})", "unsupportedVersion(7)",
       "unsupportedVersion(7)"},
      {R"({"id":"REQ","result":{"answers":[],"exitCode":0}})", "keyNotFound", "keyNotFound"},
  };
  // The return type is spelled out because the literal and the std::string would otherwise deduce
  // different types.
  auto outcome = [](auto&& body) -> std::string {
    try {
      body();
      return "ok";
    } catch (const BridgeError& e) {
      return e.description();
    }
  };
  for (const auto& c : cases) {
    auto decoded = outcome([&] { BridgeResponse::decode(c.json, request); });
    auto validated = outcome([&] { BridgeResponse::validate(c.json, request); });
    EXPECT_TRUE(contains(decoded, c.decoded)) << c.json << " -> " << decoded;
    EXPECT_TRUE(contains(validated, c.validated)) << c.json << " -> " << validated;
  }
}

TEST(BridgeEnvelopeTest, WireFormsAndCommandLine) {
  auto request = BridgeRequest::make({BridgeCommands::Ping{}}, "A");
  EXPECT_EQ(request.arguments(), (std::vector<std::string>{"rpc", R"({"command":{"ping":{}},"id":"A","version":6})"}));
  BridgeResult result;
  result.answers.push_back({BridgeLockScreenState{true}});
  EXPECT_EQ(BridgeResponse::answering(request, result).encoded(),
            R"({"id":"A","result":{"answers":[{"lockScreen":{"state":{"locked":true}}}],"exitCode":0},"version":6})");
  // A missing id is left out of the text, not written as null.
  EXPECT_EQ(BridgeResponse::make(std::nullopt, {1, "boom", {}}).encoded(),
            R"({"result":{"answers":[],"error":"boom","exitCode":1},"version":6})");

  auto axRequest = BridgeAXRequest{BridgeAXRequests::Displays{}};
  auto first = arguments(axRequest);
  auto second = arguments(axRequest);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "rpc");
  // Each call makes a fresh id, so equal requests still differ as text. The id follows the version
  // 4 UUID layout: a 4 opens the third group and 8, 9, A or B the fourth.
  EXPECT_NE(first[1], second[1]);
  auto decoded = BridgeRequest::decode(first[1]);
  EXPECT_EQ(decoded.command, command(axRequest));
  EXPECT_TRUE(
      std::regex_match(decoded.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
}

}  // namespace
}  // namespace QZSimulatorBridgeProtocol

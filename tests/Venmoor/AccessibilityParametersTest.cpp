// Accessibility requests from command-line flags and parameter
// dictionaries: the defaults, bounds and request errors, each error shown
// with the text of its failure answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"
#include "Venmoor/Support/AccessibilityParameters.hpp"
#include "Venmoor/Support/AccessibilityService.hpp"

namespace VenmoorSupport {
namespace {

using namespace QZSimulatorBridgeProtocol;
using json = nlohmann::json;

/// The failure text (and kind) a request fails with; "" when it decodes.
std::string failureOf(const json& parameters) {
  // A request that decodes gives the empty text, so a table row can also state that its parameters
  // are accepted.
  try {
    AccessibilityParameters::request(parameters);
    return "";
  } catch (const BridgeAXRequestError& error) {
    // The error goes through the service's own conversion, so the rows compare what a client would
    // be told. Both message and kind are dereferenced, so each error tested here must set them.
    auto failure = AccessibilityService::failure(error);
    return *failure.message + " [" + std::string(rawValue(*failure.kind)) + "]";
  }
}

// Runs both stages, flags to parameters and parameters to request, so a flag value that parses
// badly shows up as the error of the request built from it.
std::string failureOfFlags(const std::string& verb, const std::vector<std::string>& flags) {
  return failureOf(AXBridgeArguments::request(verb, flags));
}

// The rows also fix the order of the checks. A describe with pid 0 and no traversal fails on the
// pid, while pid 12 without a traversal fails on the traversal, so the pid is looked at first. In
// the same way a lone assertKey is refused for its missing partner before its name is judged.
TEST(AccessibilityParameters, RequestErrorsAnswerWithTheirTexts) {
  // Several rows sit just outside a bound: client types -1 and 12 around the range 0 to 11, and
  // display 4294967296, one more than 32 bits hold. A null explainUnreachable is refused for the
  // view-hierarchy traversal but accepted for the semantic one, whose row expects no failure.
  struct Case {
    json parameters;
    std::string failure;
  } cases[] = {
      {{{"verb", 3}}, "unsupported verb: 3 [bad_request]"},
      {{{"verb", 2.5}}, "unsupported verb: 2.5 [bad_request]"},
      {{{"verb", 2.0}}, "unsupported verb: 2.0 [bad_request]"},
      {{{"verb", true}}, "unsupported verb: true [bad_request]"},
      {json::array(), "unsupported verb: (nil) [bad_request]"},
      {{{"verb", "describe"}, {"pid", 12}},
       "a read requires a traversal: one of view-hierarchy, semantic, single-fetch [bad_request]"},
      {{{"verb", "describe"}, {"pid", 12}, {"traversal", "tree"}, {"clientType", 0}},
       "unsupported traversal: tree; expected one of view-hierarchy, semantic, single-fetch [bad_request]"},
      {{{"verb", "describe"}, {"pid", 12}, {"traversal", "view-hierarchy"}, {"clientType", 4}},
       "a client type applies only to the semantic traversal: view-hierarchy makes no translator request "
       "[bad_request]"},
      {{{"verb", "hittest"}, {"x", 1}, {"y", 2}},
       "a read or hit-test requires a client type: an integer from 0 to 11 [bad_request]"},
      {{{"verb", "hittest"}, {"x", 1}, {"y", 2}, {"clientType", 12}},
       "unsupported client type: 12; expected an integer from 0 to 11 [bad_request]"},
      {{{"verb", "hittest"}, {"x", 1}, {"y", 2}, {"clientType", -1}},
       "unsupported client type: -1; expected an integer from 0 to 11 [bad_request]"},
      {{{"verb", "hittest"}, {"x", "1"}, {"y", 2}, {"clientType", 0}},
       "hittest requires numeric x and y [bad_request]"},
      {{{"verb", "describe"}, {"traversal", "semantic"}, {"clientType", 0}},
       "describe requires either a numeric pid or the frontmost anchor (x, y) [bad_request]"},
      {{{"verb", "describe"}, {"pid", 0}}, "pid 0 names no application [application_unavailable]"},
      {{{"verb", "displays"}, {"displayID", 2.5}}, "displayID must be a positive 32-bit integer [bad_request]"},
      {{{"verb", "displays"}, {"displayID", 4294967296.0}},
       "displayID must be a positive 32-bit integer [bad_request]"},
      {{{"verb", "perform"}, {"action", "press"}, {"x", 1}, {"y", 2}, {"assertKey", "bogus"}},
       "assertKey and assertValue are only meaningful together [bad_request]"},
      {{{"verb", "perform"}, {"action", "press"}, {"x", 1}, {"y", 2}, {"assertKey", "bogus"}, {"assertValue", "v"}},
       "bogus is not an attribute a write can assert on [bad_request]"},
      {{{"verb", "perform"}, {"action", "tap"}}, "unsupported action: tap [bad_request]"},
      {{{"verb", "perform"}, {"action", "press"}}, "a write requires numeric x and y [bad_request]"},
      {{{"verb", "setvalue"}, {"value", 5}}, "setvalue requires a string value [bad_request]"},
      {{{"verb", "settings-get"}}, "device settings require a setting name [bad_request]"},
      {{{"verb", "describe"},
        {"pid", 1},
        {"traversal", "view-hierarchy"},
        {"clientType", 0},
        {"explainUnreachable", nullptr}},
       "explainUnreachable must be a boolean [bad_request]"},
      {{{"verb", "describe"},
        {"pid", 1},
        {"traversal", "semantic"},
        {"clientType", 0},
        {"explainUnreachable", nullptr}},
       ""},
      {{{"verb", "describe"}, {"x", 1}, {"y", 1}, {"traversal", "semantic"}, {"clientType", 0}, {"method", "dock"}},
       "unsupported frontmost method: dock [frontmost_unresolved]"},
      {{{"verb", "quiet"}, {"busyThresholdMs", -5}}, "busyThresholdMs must not be negative, got -5 [bad_request]"},
  };
  // The parameters are streamed into the message because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.parameters), c.failure) << c.parameters;

  // Text that does not parse is answered like parameters without a verb, the same message as for
  // the empty array above, and not with a parser error.
  try {
    AccessibilityParameters::request(std::string_view("not json"));
    // Reached only when nothing was thrown; without it a request that decoded would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const BridgeAXRequestError& error) {
    EXPECT_EQ(*AccessibilityService::failure(error).message, "unsupported verb: (nil)");
  }
}

TEST(AccessibilityParameters, FlagsBecomeParametersByKind) {
  // A value without leading digits becomes 0 instead of being dropped, so the complaint is about
  // pid 0 and not about a missing pid.
  EXPECT_EQ(failureOfFlags("describe", {"--pid", "abc", "--traversal", "semantic", "--client-type", "0"}),
            "pid 0 names no application [application_unavailable]");
  EXPECT_EQ(failureOfFlags("displays", {"--display-id", "0"}),
            "displayID must be a positive 32-bit integer [bad_request]");
  // The word "yes" is no boolean for --enabled, though the next test input shows
  // --explain-unreachable taking "-0Yes" as true.
  EXPECT_EQ(failureOfFlags("settings-set", {"--setting", "reduce-motion", "--enabled", "yes"}),
            "settings-set requires a boolean enabled value [bad_request]");
  EXPECT_EQ(failureOfFlags("settings-set", {"--setting", "reduce-motion", "--enabled", "true"}), "");

  // Numbers are read from the front and stop at the first character that does not fit: " +2x"
  // gives 2 and "1.5e1q" gives 15.0. The second --pid replaces the first, and "a,,b" keeps its
  // empty middle item. The unknown --bogus and the final --max-depth, which has no value, leave no
  // trace in the result.
  auto parameters = AXBridgeArguments::request(
      "describe", {"--pid", "1", "--pid", " +2x", "--display-id", "+7", "--explain-unreachable", "-0Yes", "--x",
                   "1.5e1q", "--attributes", "a,,b", "--bogus", "1", "--max-depth"});
  // The whole object is compared, so a stray key would fail the test as surely as a missing one.
  EXPECT_EQ(parameters, json({{"verb", "describe"},
                              {"pid", 2},
                              {"displayID", 7},
                              {"explainUnreachable", true},
                              {"x", 15.0},
                              {"attributes", {"a", "", "b"}}}));
}

TEST(AccessibilityParameters, ReadsTakeTheirDefaultsAndBounds) {
  // A fractional pid is cut to its whole part, 12.9 to 12, whereas a display number must be whole:
  // 2.0 is taken as 2, and the table above refuses 2.5.
  auto request = AccessibilityParameters::request(
      json{{"verb", "describe"}, {"pid", 12.9}, {"traversal", "semantic"}, {"clientType", 4}, {"displayID", 2.0}});
  auto read = std::get<BridgeAXRequests::Read>(request.value);
  EXPECT_EQ(read.pid, 12);
  EXPECT_EQ(read.displayID, 2u);
  // The request names neither limit, so these two are the defaults.
  EXPECT_EQ(read.options.maxDepth, 100);
  EXPECT_EQ(read.options.maxNodes, 5000);
  EXPECT_EQ(read.options.clientType, BridgeAXClientType::xctest);

  // Unlike a describe, quiet needs neither pid nor point: the anchor falls back to (0, 0) and the
  // method to the window server.
  auto quiet = std::get<BridgeAXRequests::Quiescence>(AccessibilityParameters::request(json{{"verb", "quiet"}}).value);
  EXPECT_EQ(quiet.x, 0);
  EXPECT_EQ(quiet.y, 0);
  EXPECT_EQ(quiet.method, BridgeAXFrontmostMethod::windowServer);
  // An absent threshold stays unset, so later code can tell it from a threshold of 0.
  EXPECT_EQ(quiet.busyThresholdMs, std::nullopt);
}

TEST(AccessibilityService, StreamingVerbsAreRefusedForOneShotAnswers) {
  // The request is built directly, without the parameter decoder, so the refusal tested here comes
  // from the service itself.
  auto answer = AccessibilityService::handleRequest({BridgeAXRequests::Quiescence{}});
  auto failure = std::get<BridgeAXFailure>(answer.value);
  EXPECT_EQ(*failure.message,
            "quiet streams its answer, so it is only served over a serve connection or the one-shot CLI");
  EXPECT_EQ(failure.kind, BridgeAXWire::ErrorKind::badRequest);
}

}  // namespace
}  // namespace VenmoorSupport

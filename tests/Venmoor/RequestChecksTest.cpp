// The guest-side checks of accessibility requests and the error found in a
// request that does not decode.
#include <gtest/gtest.h>

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"
#include "Venmoor/Support/BridgeServices.hpp"

namespace VenmoorSupport {
namespace {

using namespace QZSimulatorBridgeProtocol;
namespace R = BridgeAXRequests;
namespace E = BridgeAXRequestErrors;

// Turns the validator's exception into an optional error, so a table can pair each accessibility
// request with the error it must give, or with none. The later tests take raw JSON that failed to
// decode and look for the error of its accessibility action, then check that ping and shutdown do
// no work. Requests are plain values, and nothing here needs a device or a running guest.
std::optional<BridgeAXRequestError> check(BridgeAXRequest request) {
  try {
    validate(request);
    return std::nullopt;
  } catch (const BridgeAXRequestError& error) {
    return error;
  }
}

BridgeAXReadOptions options(BridgeAXClientType client, BridgeAXTraversal traversal) {
  BridgeAXReadOptions o;
  // Fixed positive limits, so only the client type and the traversal vary between the cases.
  o.maxDepth = 10;
  o.maxNodes = 10;
  o.clientType = client;
  o.traversal = traversal;
  return o;
}

TEST(RequestChecks, StopAtTheFirstBrokenRule) {
  using T = BridgeAXTraversal;
  using C = BridgeAXClientType;
  // Breaks two rules at once. The expected error names the busy threshold with -1, which shows
  // that it is checked before the quiet window.
  R::Quiescence negativeBoth;
  negativeBoth.busyThresholdMs = -1;
  negativeBoth.quietWindowMs = -2;
  R::Quiescence negativeWindow;
  negativeWindow.quietWindowMs = -2;
  // Left without a process id, which is accepted. An id that is given must be positive, as the
  // cases with 0 show.
  R::HitTest noPid;
  R::HitTest zeroDisplay;
  zeroDisplay.displayID = 0;
  // The order of the checks matters where a request breaks several rules. The second case has
  // process id 0, display 0 and a client type that does not fit its traversal, yet only the
  // process id is reported. The first case, with no display, shows that the process id alone is
  // enough to fail.
  const std::vector<std::pair<BridgeAXRequest, std::optional<BridgeAXRequestError>>> cases = {
      {{R::Read{0, options(C::noClient, T::viewHierarchy), std::nullopt}}, BridgeAXRequestError{E::NonPositivePid{0}}},
      {{R::Read{0, options(C::xctest, T::viewHierarchy), 0}}, BridgeAXRequestError{E::NonPositivePid{0}}},
      {{R::Read{4, options(C::noClient, T::viewHierarchy), 0}}, BridgeAXRequestError{E::InvalidDisplayID{}}},
      {{R::Read{4, options(C::noClient, T::viewHierarchy), std::nullopt}}, std::nullopt},
      {{R::Read{4, options(C::xctest, T::viewHierarchy), std::nullopt}},
       BridgeAXRequestError{E::ClientTypeNeedsSemanticTraversal{T::viewHierarchy}}},
      {{R::Read{4, options(C::xctest, T::semantic), 2}}, std::nullopt},
      {{R::ReadFrontmost{1, 2, BridgeAXFrontmostMethod::centerPoint, options(C::voiceOver, T::singleFetch), 1}},
       BridgeAXRequestError{E::ClientTypeNeedsSemanticTraversal{T::singleFetch}}},
      {{noPid}, std::nullopt},
      {{zeroDisplay}, BridgeAXRequestError{E::InvalidDisplayID{}}},
      {{negativeBoth}, BridgeAXRequestError{E::NegativeTunable{BridgeAXWire::Request::busyThresholdMs, -1}}},
      {{negativeWindow}, BridgeAXRequestError{E::NegativeTunable{BridgeAXWire::Request::quietWindowMs, -2}}},
      {{R::Displays{}}, std::nullopt},
      {{R::DeviceSettingRead{""}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(check(cases[i].first), cases[i].second) << "case " << i;
}

TEST(RequestChecks, AnUndecodableRequestYieldsTheErrorOfItsAccessibilityAction) {
  // No error is returned when there is none to attribute to an action: text that is not JSON,
  // another command, a missing action, or an action that is itself valid.
  EXPECT_EQ(accessibilityRequestError("not json"), std::nullopt);
  EXPECT_EQ(accessibilityRequestError(R"({"command":{"ping":{}}})"), std::nullopt);
  EXPECT_EQ(accessibilityRequestError(R"({"command":{"accessibility":{}}})"), std::nullopt);
  EXPECT_EQ(accessibilityRequestError(R"({"command":{"accessibility":{"action":{"displays":{}}}}})"), std::nullopt);

  auto unknown = accessibilityRequestError(R"({"command":{"accessibility":{"action":{"teleport":{}}}}})");
  ASSERT_TRUE(unknown);
  // Only the kind of error is compared, so the wording it carries may change freely.
  EXPECT_TRUE(std::holds_alternative<E::Undecodable>(unknown->value()));

  // The action can be read but breaks a rule, so that rule's error comes back in place of the
  // general undecodable one.
  auto zero = accessibilityRequestError(
      R"({"version":5,"command":{"accessibility":{"action":{"hitTest":{"x":1,"y":2,"clientType":0,"pid":0}}}}})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, BridgeAXRequestError{E::NonPositivePid{0}});
}

TEST(BridgeServicesExecute, PingAndShutdownRunNothing) {
  for (auto command : {BridgeCommand{BridgeCommands::Ping{}}, BridgeCommand{BridgeCommands::Shutdown{}}})
    EXPECT_EQ(BridgeServices::execute(command), (BridgeResult{0, std::nullopt, {}}));
  // An empty optional means that the command is not a streaming one, which differs from a stream
  // that ran and failed.
  EXPECT_EQ(BridgeServices::stream(BridgeCommand{BridgeCommands::Ping{}}).has_value(), false);
}

}  // namespace
}  // namespace VenmoorSupport

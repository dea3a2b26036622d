// Writes at a point: the target is the element a hit test returns (checked
// against an optional assertion first), the action or value is sent exactly
// once, and a value write that timed out is confirmed by reading it back.
#include <chrono>
#include <cstdio>
#include <thread>

#include "Venmoor/Support/AccessibilityRequest.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

using namespace VenmoorRuntime;
using Kind = P::BridgeAXWire::ErrorKind;
using Node = P::BridgeAXWire::Node;

namespace {

// Only a failure carries an effect, so a Written or Empty response passes through unchanged.
// Callers pass none while nothing has been sent yet and unknown once the action or value has gone
// out.
Outcome<P::BridgeAXWriteResponse> withEffect(Outcome<P::BridgeAXWriteResponse> outcome,
                                             P::BridgeAXWire::Effect effect) {
  if (auto failure = std::get_if<P::BridgeAXFailure>(&outcome.value)) failure->effect = effect;
  return outcome;
}

// Scans the pairs a read returned. A missing attribute list and a missing key both give the same
// default AXValue, so callers need no separate check.
AXValue attributeOf(const QZAXReadOutcome& read, const std::string& name) {
  if (read.attributes)
    for (const auto& [key, value] : *read.attributes)
      if (key == AXValue(name)) return value;
  return {};
}

}  // namespace

// Returns a failure when the asserted key is not in the list fetchList gives for this request, and
// nothing when the write may go on. Both writers call it before the hit test, so a bad key is
// refused before an element is looked up.
std::optional<P::BridgeAXFailure> AccessibilityRequest::unassertable(const P::BridgeAXWriteRequest& request) {
  if (!request.assertion) return std::nullopt;
  auto key = std::string(P::rawValue(request.assertion->key));
  auto list = fetchList(request.attributes, request.displayID);
  if (std::find(list.begin(), list.end(), key) != list.end()) return std::nullopt;
  return AccessibilityFailure::classified(key + " is not an attribute a write can assert on", Kind::badRequest);
}

// A set early outcome means stop and send nothing. Without it, element is non-null and is the one
// to write to.
AccessibilityRequest::WriteTarget AccessibilityRequest::resolveWriteTarget(QZAXClient& client,
                                                                           const P::BridgeAXWriteRequest& request) {
  ++traversal.roundTrips;
  // A request without a pid passes 0. validate refuses pids below 1, so 0 cannot be mistaken for a
  // pid that a validated request named.
  auto pid = request.pid.value_or(0);
  auto hit = request.displayID ? client.hitTestAtPoint(request.x, request.y, pid, *request.displayID, 0)
                               : client.hitTestAtPoint(request.x, request.y, pid);
  switch (hit.status) {
    case QZAXHitTestOutcome::hit:
      break;
    case QZAXHitTestOutcome::empty:
      // With no element there is no owner, so the pid is 0 and writeOutcomeResponse leaves it out
      // of its text.
      return {QZAXWriteOutcome::make(QZAXWriteOutcome::empty), nullptr, 0};
    case QZAXHitTestOutcome::applicationUnavailable:
      return {QZAXWriteOutcome::make(QZAXWriteOutcome::applicationUnavailable), nullptr, 0};
    case QZAXHitTestOutcome::applicationNotResponding:
      return {QZAXWriteOutcome::make(QZAXWriteOutcome::applicationNotResponding), nullptr, 0};
    default:
      return {QZAXWriteOutcome::makeFailed(hit.failureReason.value_or("the hit-test failed"), hit.axError), nullptr, 0};
  }
  // The hit status alone does not prove there is an element, and the code below reads from and
  // writes to it.
  if (!hit.element)
    return {QZAXWriteOutcome::makeFailed("the hit-test reported an element but returned none"), nullptr, 0};
  // The pid is the element's owner as the hit test reports it, not the one in the request, so
  // later logs and failures name the process that is really written to.
  WriteTarget target{std::nullopt, hit.element, hit.owningProcessIdentifier};
  if (!request.assertion) return target;
  auto key = std::string(P::rawValue(request.assertion->key));
  ++traversal.roundTrips;
  // Reads just the asserted key, on the element already found. A second hit test could return
  // another element than the one the write then goes to.
  auto read = client.readAttributes({key}, hit.element);
  switch (read.status) {
    case QZAXReadOutcome::read: {
      // The comparison and the failure text both use this converted value, so the message shows
      // what was actually compared.
      auto value = QZAXBridgeJSONSafeValue(client, attributeOf(read, key), key);
      if (client.matchesValue(value, request.assertion->value)) return target;
      char point[96];
      // With x 20 and y 40.5 this gives "the element at (20.0, 40.5) has ". Very large coordinates
      // are cut at 95 characters instead of running past the buffer.
      std::snprintf(point, sizeof point, "the element at (%.1f, %.1f) has ", request.x, request.y);
      target.early = QZAXWriteOutcome::assertion(std::string(point) + key + " " +
                                                 client.descriptionOfValue(value).value_or("(null)") + ", expected " +
                                                 request.assertion->value);
      return target;
    }
    case QZAXReadOutcome::applicationUnavailable:
      // From here on target already holds the owner's pid, so these failures can name it, unlike
      // those of the hit test.
      target.early = QZAXWriteOutcome::make(QZAXWriteOutcome::applicationUnavailable);
      return target;
    case QZAXReadOutcome::applicationNotResponding:
      target.early = QZAXWriteOutcome::make(QZAXWriteOutcome::applicationNotResponding);
      return target;
    default:
      target.early = QZAXWriteOutcome::makeFailed("could not read " + key + " to check the assertion", read.axError());
      return target;
  }
}

// Turns a client outcome into the wire response. Written and Empty are answers, the rest failures.
// A pid of 0 or less means the owner is unknown and picks a text without it:
// applicationUnavailable with 0 says "no accessibility server responded to the write", with 412
// "pid 412 has no accessibility server to accept the write".
Outcome<P::BridgeAXWriteResponse> AccessibilityRequest::writeOutcomeResponse(const QZAXWriteOutcome& outcome,
                                                                             std::int32_t pid) {
  using Response = P::BridgeAXWriteResponse;
  auto p = std::to_string(pid);
  switch (outcome.status) {
    case QZAXWriteOutcome::written:
      return {Response{Response::Written{pid}}};
    case QZAXWriteOutcome::empty:
      return {Response{Response::Empty{}}};
    case QZAXWriteOutcome::assertionFailed:
      return {AccessibilityFailure::classified(
          outcome.failureReason.value_or("the element at the point is not the one named"), Kind::assertionFailed)};
    case QZAXWriteOutcome::applicationUnavailable:
      if (pid <= 0)
        return {AccessibilityFailure::classified("no accessibility server responded to the write",
                                                 Kind::applicationUnavailable)};
      return {AccessibilityFailure::classified("pid " + p + " has no accessibility server to accept the write",
                                               Kind::applicationUnavailable, pid)};
    case QZAXWriteOutcome::applicationNotResponding:
      if (pid <= 0)
        return {
            AccessibilityFailure::notResponding("the application did not respond to the write before it timed out")};
      return {
          AccessibilityFailure::notResponding("pid " + p + " did not respond to the write before it timed out", pid)};
    default:
      // Outcomes built by makeFailed end here with their own reason and accessibility error code.
      // The pid is attached only when it is positive.
      return {AccessibilityFailure::runtimeFailure(outcome.failureReason.value_or("the write failed"), outcome.axError,
                                                   pid > 0 ? std::optional(pid) : std::nullopt)};
  }
}

Outcome<P::BridgeAXWriteResponse> AccessibilityRequest::perform(QZAXClient& client,
                                                                const P::BridgeAXWriteRequest& request,
                                                                P::BridgeAXWire::Action action) {
  if (auto failure = unassertable(request)) return {*failure};
  auto target = resolveWriteTarget(client, request);
  // An early outcome means the action was never sent, so the caller can be told that it had no
  // effect.
  if (target.early) return withEffect(writeOutcomeResponse(*target.early, target.pid), P::BridgeAXWire::Effect::none);
  auto word = std::string(P::rawValue(action));
  auto pid = std::to_string(target.pid);
  ++traversal.roundTrips;
  // Logged before the call as well as after it, so an action that never returns still leaves a
  // trace.
  VenmoorPlatform::systemLog("[AccessibilityService] perform " + word + " on pid " + pid + ": sending action once");
  // The enum's numeric value is what the client receives, so renumbering Action would change which
  // action is performed.
  auto outcome = client.performAction(static_cast<unsigned long>(action), target.element);
  VenmoorPlatform::systemLog("[AccessibilityService] perform " + word + " on pid " + pid + ": status " +
                             std::to_string(outcome.status));
  // A failed status after sending does not prove that the application did nothing, hence unknown.
  return withEffect(writeOutcomeResponse(outcome, target.pid), P::BridgeAXWire::Effect::unknown);
}

Outcome<P::BridgeAXWriteResponse> AccessibilityRequest::setValue(QZAXClient& client,
                                                                 const P::BridgeAXWriteRequest& request,
                                                                 const std::string& value) {
  if (auto failure = unassertable(request)) return {*failure};
  auto target = resolveWriteTarget(client, request);
  if (target.early) return withEffect(writeOutcomeResponse(*target.early, target.pid), P::BridgeAXWire::Effect::none);
  auto pid = std::to_string(target.pid);
  ++traversal.roundTrips;
  VenmoorPlatform::systemLog("[AccessibilityService] setvalue on pid " + pid + ": sending write once");
  auto outcome = client.setValue(value, target.element);
  VenmoorPlatform::systemLog("[AccessibilityService] setvalue on pid " + pid + ": status " +
                             std::to_string(outcome.status));
  // A time-out leaves open whether the value arrived, so only this status is checked by reading
  // back. The value is not sent again.
  if (outcome.status == QZAXWriteOutcome::applicationNotResponding) {
    const std::string valueKey(P::rawValue(Node::value));
    // Reads at once, then once more after 100 ms. If the first read still shows the old value and
    // the second shows the new one, the outcome becomes written. If neither matches, the time-out
    // stands with effect unknown.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++traversal.roundTrips;
      try {
        auto read = client.readAttributes({valueKey}, target.element);
        VenmoorPlatform::systemLog("[AccessibilityService] setvalue confirmation " + std::to_string(attempt) +
                                   " on pid " + pid + ": status " + std::to_string(read.status));
        if (read.status == QZAXReadOutcome::read) {
          auto readBack = attributeOf(read, valueKey).get<std::string>();
          // The match is exact, and a value that is not a string never matches. An application
          // that reformats what it was given therefore still yields the time-out.
          if (readBack && *readBack == value) {
            outcome = QZAXWriteOutcome::make(QZAXWriteOutcome::written);
            break;
          }
          continue;
        }
        // Another time-out may pass, so it gets the second attempt. Any other failed status ends
        // the confirmation.
        if (read.status != QZAXReadOutcome::applicationNotResponding) break;
      } catch (const QZAXError& error) {
        VenmoorPlatform::systemLog("[AccessibilityService] setvalue confirmation " + std::to_string(attempt) +
                                   " on pid " + pid + " failed: " + error.description());
        // The error stays inside the confirmation, so the caller gets the time-out of the write
        // itself and not an error from the check.
        break;
      }
    }
  }
  return withEffect(writeOutcomeResponse(outcome, target.pid), P::BridgeAXWire::Effect::unknown);
}

}  // namespace VenmoorSupport

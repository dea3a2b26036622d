// The writes of the bridge automation: a tap (press), a value or a scroll
// sent to the guest at the located element, with one re-location when the
// element moved and one re-read when the app was briefly unavailable; a
// drag as a HID gesture between two located points. A write that may have
// landed is reported as writeUnconfirmed, never retried here.
#include <cmath>

#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/bridge/AXTreeRead.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorServices/bridge/AXBridgeResponse.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorServices::AXBridgeError;

namespace {

BridgeAXWire::Action scrollAction(AccessibilityScrollDirection direction) {
  switch (direction) {
    case AccessibilityScrollDirection::up:
      return BridgeAXWire::Action::scrollUp;
    case AccessibilityScrollDirection::down:
      return BridgeAXWire::Action::scrollDown;
    case AccessibilityScrollDirection::left:
      return BridgeAXWire::Action::scrollLeft;
    case AccessibilityScrollDirection::right:
      return BridgeAXWire::Action::scrollRight;
    case AccessibilityScrollDirection::visible:
      return BridgeAXWire::Action::scrollToVisible;
  }
  // Reached only by a value outside the enumerators handled above; without it such a value would
  // run off the end of the function.
  return BridgeAXWire::Action::scrollToVisible;
}

/// Restores the per-thread naming switch on every way out.
struct UnnamedApplications {
  // The member initialiser runs before the constructor body, so it captures the old value before
  // the switch is cleared.
  bool saved = AXBridgeUIAutomation::namesFailedApplication;
  UnnamedApplications() { AXBridgeUIAutomation::namesFailedApplication = false; }
  ~UnnamedApplications() { AXBridgeUIAutomation::namesFailedApplication = saved; }
};

// An exception_ptr can only be examined by rethrowing it, so the pointer must not be null. Errors
// of other types count as no match.
bool isUIError(std::exception_ptr error, UIAutomationError::Kind kind) {
  try {
    std::rethrow_exception(error);
  } catch (const UIAutomationError& e) {
    return e.kind() == kind;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Must be given a non-null pointer, and then it leaves by an exception in every case. Two bridge
// kinds become UI errors carrying the pid and, when there is a pid, its bundle ID. Other bridge
// kinds are rethrown as they are, and other exception types pass through because no handler
// matches them.
void AXBridgeUIAutomation::rethrowTranslated(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AXBridgeError& e) {
    if (e.kind() == AXBridgeError::Kind::applicationUnavailable)
      throw UIAutomationError::applicationUnavailable(backend(), e.pid(), e.pid() ? bundleID(*e.pid()) : std::nullopt);
    if (e.kind() == AXBridgeError::Kind::applicationNotResponding)
      throw UIAutomationError::applicationNotResponding(backend(), e.pid(),
                                                        e.pid() ? bundleID(*e.pid()) : std::nullopt);
    throw;
  }
}

// While the routing is Unresolved, the call goes to withDisplayDoing and is made again on the
// instance that supplies; the rest of the body runs only under another routing. The other actions
// here begin the same way.
void AXBridgeUIAutomation::tap(const AccessibilityElementQuery& query, const TapOptions& options) {
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplayDoing([&](AXBridgeUIAutomation& scoped) { scoped.tap(query, options); });
  // Refused before any element is looked up, because the press action sent below has no place for
  // a duration.
  if (options.duration) throw UIAutomationError::operationUnsupported(backend(), "A tap with a hold duration");
  resolveAndWrite(BridgeAXWriteRequest::Perform{BridgeAXWire::Action::press}, query, "A tap", options.assertion);
}

void AXBridgeUIAutomation::performCustomAction(const std::string& name, const AccessibilityElementQuery& query) {
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplayDoing([&](AXBridgeUIAutomation& scoped) { scoped.performCustomAction(name, query); });
  throw UIAutomationError::operationUnsupported(backend(), "Named custom accessibility actions");
}

void AXBridgeUIAutomation::setValue(const std::string& value, const AccessibilityElementQuery& query) {
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplayDoing([&](AXBridgeUIAutomation& scoped) { scoped.setValue(value, query); });
  resolveAndWrite(BridgeAXWriteRequest::SetValue{value}, query, "Setting a value", std::nullopt);
}

void AXBridgeUIAutomation::scroll(const AccessibilityElementQuery& query, AccessibilityScrollDirection direction) {
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplayDoing([&](AXBridgeUIAutomation& scoped) { scoped.scroll(query, direction); });
  // From here on the derived target replaces the caller's query, so a second lookup and the error
  // texts refer to it as well.
  auto target = scrollTarget(query, backend());
  resolveAndWrite(BridgeAXWriteRequest::Perform{scrollAction(direction)}, target, "Scroll", std::nullopt);
}

// Both endpoints are located before any touch is sent, so a missing second element leaves the app
// untouched. This path does not go through resolveAndWrite: each endpoint gets the retry of
// resolveWriteTarget, but the gesture itself is sent once.
void AXBridgeUIAutomation::drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to,
                                const DragOptions& options) {
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplayDoing([&](AXBridgeUIAutomation& scoped) { scoped.drag(from, to, options); });
  auto start = resolveWriteTarget(from, "A drag endpoint", std::nullopt);
  auto end = resolveWriteTarget(to, "A drag endpoint", std::nullopt);
  // Comes after both lookups, which take time, so that the display is checked close to the moment
  // the gesture goes out.
  validateCurrentDisplay();
  auto gesture = QZSimulatorControl::SimulatorHIDEvent::drag(
      start.x, start.y, end.x, end.y, options.delta, options.pressDuration, options.duration, options.releaseDuration);
  // Guards the dereference in the next statement. As it follows the lookups, a missing element is
  // reported ahead of a missing simulator.
  if (!simulator_) throw UIAutomationError::operationUnsupported(backend(), "A drag without a simulator");
  sendHIDGesture(*simulator_, gesture);
}

// Locates and writes, and does both once more only after elementMoved. The second round runs
// inside the handler, so its own elementMoved goes to the caller. With the retry inside
// resolveWriteTarget, one action makes at most four target lookups and two writes.
void AXBridgeUIAutomation::resolveAndWrite(const WriteKind& kind, const AccessibilityElementQuery& query,
                                           const std::string& operation,
                                           const std::optional<TapAssertion>& callerAssertion) {
  try {
    write(kind, resolveWriteTarget(query, operation, callerAssertion), query);
  } catch (const UIAutomationError& e) {
    // Other kinds must not be repeated here: after writeUnconfirmed, for example, a second press
    // could act twice.
    if (e.kind() != UIAutomationError::Kind::elementMoved) throw;
    log("axbridge " + operation + ": the element moved before the write landed; re-reading the tree once");
    write(kind, resolveWriteTarget(query, operation, callerAssertion), query);
  }
}

// Locates the target in at most two attempts. Repeating is harmless because nothing has been
// written yet. The first error is stored and judged outside the handler, and only the two
// application errors earn a second attempt.
AXWriteTarget AXBridgeUIAutomation::resolveWriteTarget(const AccessibilityElementQuery& query,
                                                       const std::string& operation,
                                                       const std::optional<TapAssertion>& callerAssertion) {
  std::exception_ptr first;
  try {
    // Destroyed before the handler below is entered, so the switch is off for the first attempt
    // only and has its earlier value again for the second, whose error the caller will see.
    UnnamedApplications unnamed;
    return AXWriteTargets::writeTarget(*this, query, operation, callerAssertion);
  } catch (...) {
    first = std::current_exception();
  }
  if (isUIError(first, UIAutomationError::Kind::applicationUnavailable))
    log("axbridge " + operation + ": the frontmost app was unavailable; resolving it again before sending the write");
  else if (isUIError(first, UIAutomationError::Kind::applicationNotResponding))
    log("axbridge " + operation + ": target read timed out; retrying once before sending the write");
  else
    std::rethrow_exception(first);
  return AXWriteTargets::writeTarget(*this, query, operation, callerAssertion);
}

// Sends one write and sorts the outcome: success, an error known to have sent nothing, or
// writeUnconfirmed when the write may have landed.
void AXBridgeUIAutomation::write(const WriteKind& kind, const AXWriteTarget& target,
                                 const AccessibilityElementQuery& query) {
  QZSimulatorControl::SimulatorHIDPoint point{target.x, target.y};
  // The guest gets the unrotated point, while target keeps the located one, which the empty-target
  // error at the end reports. Without a route both are the same.
  if (auto r = route()) point = r->geometry().unrotatedPoint(point);
  validateCurrentDisplay();
  BridgeAXWriteRequest request;
  request.kind = kind;
  request.x = point.x;
  request.y = point.y;
  request.pid = target.pid;
  request.assertion = target.assertion;
  if (auto r = route()) request.displayID = r->accessibilityID();
  // Travels with each writeUnconfirmed below, so the caller can tell whether repeating the write
  // could act twice.
  bool idempotent = request.isIdempotent();
  QZSimulatorServices::AXBridgeReply reply;
  try {
    reply = send(BridgeAXRequest{BridgeAXRequests::Write{request}}, config_.timing.queryTimeout);
  } catch (const AXBridgeError& e) {
    using K = AXBridgeError::Kind;
    // These four kinds are treated as failures before the request reached the guest, so they keep
    // their meaning instead of becoming unconfirmed.
    if (e.kind() == K::readerUnavailable || e.kind() == K::socketPathTooLong || e.kind() == K::guestDiedBeforeBinding ||
        e.kind() == K::bridgeUnavailable)
      throw;
    // A send that failed in another way, such as while waiting for the reply, does not show
    // whether the guest acted.
    throw UIAutomationError::writeUnconfirmed(backend(), idempotent, e.description());
  } catch (const std::exception& e) {
    throw UIAutomationError::writeUnconfirmed(backend(), idempotent, std::string(e.what()));
  }
  bool written = false;
  try {
    // The nesting matters: an error thrown by a handler is not caught by its sibling handlers, so
    // the translated errors need this outer try to be sorted below.
    try {
      auto response = QZSimulatorServices::AXBridgeResponse::decode<BridgeAXWriteResponse>(reply.answer, "write");
      written = !std::holds_alternative<BridgeAXWriteResponse::Empty>(response.value);
    } catch (...) {
      rethrowTranslated(std::current_exception());
    }
  } catch (const AXBridgeError& e) {
    auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value);
    // A failed assertion becomes elementMoved only for a marker query, whose key and value let
    // resolveAndWrite find the element again. For other queries it goes on to the test below.
    if (e.kind() == AXBridgeError::Kind::assertionFailed && marker)
      throw UIAutomationError::elementMoved(backend(), std::string(QZSimulatorBridgeProtocol::rawValue(marker->key)),
                                            marker->value);
    // The raw reply decides: the original error survives only if the reply shows that nothing was
    // sent.
    if (AXTreeRead::writeSentNothing(reply.answer)) throw;
    throw UIAutomationError::writeUnconfirmed(backend(), idempotent, e.description());
  } catch (const UIAutomationError& e) {
    if (AXTreeRead::writeSentNothing(reply.answer)) throw;
    throw UIAutomationError::writeUnconfirmed(backend(), idempotent, e.description());
  }
  // Thrown outside the try blocks, so an Empty answer is reported as a missing target and cannot
  // be turned into writeUnconfirmed.
  if (!written) throw AXWriteTargets::emptyWriteTargetError(backend(), query, target.x, target.y);
}

}  // namespace QZSimulatorAX

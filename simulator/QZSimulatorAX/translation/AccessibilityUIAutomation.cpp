/*
 * Carries out automation operations by looking up the element a query names, making calls on it
 * and closing it again. lookUp() picks the read or action settings, the Closing guard ends the
 * element on return and on exceptions alike, and translatingNotFound() restates a failed marker
 * search as this backend's error. Waiting and custom actions on a marker start from the frontmost
 * element and search below it themselves. Dragging uses elements only to find coordinates and then
 * sends a HID gesture.
 */
#include "QZSimulatorAX/translation/AccessibilityUIAutomation.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/translation/SimulatorAccessibilityCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorAX {

namespace {

using Marker = AccessibilityElementQuery::Marker;

std::string keyName(AXSearchableKey key) { return std::string(QZSimulatorBridgeProtocol::rawValue(key)); }

/// Closes the element however the operation ends.
struct Closing {
  // A plain reference, so the guard must be declared after the pointer that owns the element:
  // locals are destroyed in reverse order, and the close then runs while the element still exists.
  AccessibilityElement& element;
  ~Closing() { element.close(); }
};

}  // namespace

AccessibilityUIAutomation::AccessibilityUIAutomation(std::shared_ptr<QZSimulatorControl::Simulator> simulator,
                                                     AXTranslationTransportKind transport)
    : simulator_(std::move(simulator)), transport_(transport) {}

UIAutomationBackend AccessibilityUIAutomation::backend() const {
  if (transport_ == AXTranslationTransportKind::coreSimulator)
    return {UIAutomationBackend::CoreSimulatorAccessibility{}};
  return {UIAutomationBackend::Accessibility{}};
}

UIAutomationBackendName AccessibilityUIAutomation::backendName() const {
  return transport_ == AXTranslationTransportKind::coreSimulator ? UIAutomationBackendName::axCoreSimulator
                                                                 : UIAutomationBackendName::ax;
}

// Describing and hit testing pass their options as the profile. The other callers pass none and
// get the unconfigured client type, with no timing and no stall observer.
std::unique_ptr<AccessibilityElement> AccessibilityUIAutomation::lookUp(
    const AccessibilityElementQuery& query, const AccessibilityRequestOptions* readProfile) {
  auto commands = accessibility(simulator_, transport_);
  if (readProfile)
    return commands->resolveElement(query, readProfile->resolvedClientType(), readProfile->timing,
                                    readProfile->stallObserver);
  return commands->resolveElement(query, AccessibilityRequestOptions::unconfiguredClientType, std::nullopt, nullptr);
}

template <class Operation>
auto AccessibilityUIAutomation::translatingNotFound(const AccessibilityElementQuery& query, Operation&& operation)
    -> decltype(operation()) {
  try {
    return operation();
  } catch (const AccessibilityError& error) {
    // Only a marker's search fails with elementNotFound, for the marker's key and value.
    auto marker = std::get_if<Marker>(&query.value);
    // The bare throw passes the original exception on unchanged, for other error kinds as well as
    // for queries that are not markers.
    if (error.kind() != AccessibilityError::Kind::elementNotFound || !marker) throw;
    throw UIAutomationError::elementNotFound(backend(), keyName(marker->key), marker->value);
  }
}

AccessibilityElementsResponse AccessibilityUIAutomation::serialized(AccessibilityElement& element,
                                                                    const AccessibilityRequestOptions& options) {
  auto response = element.serialize(options);
  response.backend = backendName();
  // Only a client type the caller set explicitly is reported. Otherwise the field is cleared, even
  // though the lookup did resolve some client type to use.
  if (options.clientType)
    response.client = AccessibilityClientReport{*options.clientType};
  else
    response.client.reset();
  return response;
}

AccessibilityElementsResponse AccessibilityUIAutomation::describe(const AccessibilityElementQuery& query,
                                                                  const AccessibilityRequestOptions& options) {
  return translatingNotFound(query, [&] {
    auto element = lookUp(query, &options);
    Closing closing{*element};
    auto response = serialized(*element, options);
    response.target = query.targetDescriptor();
    // A screen of the element's own frame: none for a point, the searched
    // root's for a marker.
    if (!response.screen || !response.screen->display) {
      // Runs only when the response has no screen with a display. A screen from the matched
      // element's own frame would mislead: for a 100 by 40 button found under a 400 by 800 root,
      // the screen is built from 400 by 800. Other query kinds keep what serialization gave.
      if (std::holds_alternative<AccessibilityElementQuery::Point>(query.value)) {
        response.screen.reset();
      } else if (std::holds_alternative<Marker>(query.value)) {
        const auto& bounds = element->rootBounds();
        response.screen = bounds ? AccessibilityScreenInfo::fromBounds(bounds->width, bounds->height) : std::nullopt;
      }
    }
    return response;
  });
}

std::optional<AccessibilityElementsResponse> AccessibilityUIAutomation::hitTest(
    double x, double y, const AccessibilityRequestOptions& options) {
  // Needs no translatingNotFound(), which changes errors for marker queries only, and this query
  // is a point.
  auto element = lookUp(AccessibilityElementQuery::point(x, y), &options);
  Closing closing{*element};
  auto response = serialized(*element, options);
  response.target = AccessibilityElementQuery::point(x, y).targetDescriptor();
  return response;
}

void AccessibilityUIAutomation::tap(const AccessibilityElementQuery& query, const TapOptions& options) {
  // Refused before the lookup, so no element is opened for a tap that cannot be made.
  if (options.duration) throw UIAutomationError::operationUnsupported(backend(), "A tap with a hold duration");
  translatingNotFound(query, [&] {
    auto element = lookUp(query);
    Closing closing{*element};
    // The value is read from the same element that is about to be pressed, and a mismatch throws
    // before the press, so a failed assertion leaves the element untouched.
    if (options.assertion) {
      auto read = element->stringValue(options.assertion->key);
      if (read != options.assertion->value)
        throw UIAutomationError::valueMismatch(backend(), keyName(options.assertion->key), options.assertion->value,
                                               read);
    }
    if (element->isClosed()) throw AccessibilityError::closedElement("tap");
    element->tap();
  });
}

void AccessibilityUIAutomation::performCustomAction(const std::string& name, const AccessibilityElementQuery& query) {
  // Other query kinds are turned away before anything is looked up.
  if (!std::holds_alternative<AccessibilityElementQuery::Point>(query.value) &&
      !std::holds_alternative<Marker>(query.value))
    throw UIAutomationError::pointOrMarkerRequired(backend(), "A custom action target");
  translatingNotFound(query, [&] {
    std::unique_ptr<AccessibilityElement> element;
    if (auto marker = std::get_if<Marker>(&query.value)) {
      auto root = lookUp(AccessibilityElementQuery::frontmost());
      // On success findElement() has already marked the root closed and this guard does nothing.
      // If the search throws while the root is still open, the guard ends the registration.
      Closing closingRoot{*root};
      // The final argument asks for an equal text, so "Delete" does not settle for an element
      // reading "Delete all". The marker's own case setting applies.
      element = root->findElement(marker->value, marker->key, marker->depth, marker->ignoresCase, true);
    } else {
      element = lookUp(query);
    }
    Closing closing{*element};
    if (element->isClosed()) throw AccessibilityError::closedElement("perform a custom action on");
    element->performCustomAction(name);
  });
}

void AccessibilityUIAutomation::setValue(const std::string& value, const AccessibilityElementQuery& query) {
  translatingNotFound(query, [&] {
    auto element = lookUp(query);
    Closing closing{*element};
    if (element->isClosed()) throw AccessibilityError::closedElement("set value on");
    element->setValue(value);
  });
}

void AccessibilityUIAutomation::wait(const AccessibilityElementQuery& query, double timeout, double pollInterval) {
  auto marker = std::get_if<Marker>(&query.value);
  if (!marker) throw UIAutomationError::markerRequired(backend(), "Waiting");
  // Written as a negated comparison so that NaN is rejected along with negative intervals. Zero is
  // allowed and polls without a pause.
  if (!(pollInterval >= 0)) throw UIAutomationError::invalidPollInterval(backend(), pollInterval);
  auto start = wallClockSeconds();
  for (;;) {
    // Each round looks up the frontmost element afresh, so a change of screen between polls is
    // seen.
    auto root = lookUp(AccessibilityElementQuery::frontmost());
    Closing closing{*root};
    if (root->isClosed()) throw AccessibilityError::closedElement("search");
    const auto& request = root->request();
    // Reads directly and does not use findElement(), which would throw on the first miss and on a
    // hit would build an element that waiting has no use for.
    auto snapshot = request->rawReader().read(root->handle(),
                                              AXReadPlan::searching(marker->key, AXReadPlan::Depth{marker->depth}), {});
    AccessibilitySearchDiagnostics diagnostics;
    // Both flags are false: case matters and a containing text is enough, so waiting for "Saved"
    // ends at "Saved 3 files" but not at "saved". The diagnostics are new each round, so a timeout
    // reports the last search only.
    auto match = AccessibilityElement::preferredMatch(marker->value, marker->key, *snapshot, false, false, diagnostics);
    if (match && match->handle) {
      if (!simulator_) throw QZSimulatorControl::WeakTargetError::simulator();
      return;
    }
    // Checked after the search, so even a zero timeout searches once. The pause is not shortened
    // to fit: with a timeout of 1 and an interval of 0.4, instant searches run at 0, 0.4, 0.8 and
    // 1.2 seconds, and the last one times out.
    if (start + timeout <= wallClockSeconds())
      throw UIAutomationError::timedOut(backend(), keyName(marker->key), marker->value, timeout, diagnostics);
    // Whole nanoseconds; anything past a year waits a year.
    auto pause = std::min(pollInterval, 365.0 * 86400);
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::uint64_t>(pause * 1e9)));
  }
}

void AccessibilityUIAutomation::scroll(const AccessibilityElementQuery& query, AccessibilityScrollDirection direction) {
  // From here on the resolved target replaces the query, both for the lookup and for the key and
  // value named in a not-found error.
  auto target = scrollTarget(query, backend());
  translatingNotFound(target, [&] {
    auto element = lookUp(target);
    Closing closing{*element};
    if (element->isClosed()) throw AccessibilityError::closedElement("scroll");
    element->scroll(direction);
  });
}

AXRect AccessibilityUIAutomation::frame(const AccessibilityElementQuery& query) {
  return translatingNotFound(query, [&] {
    auto element = lookUp(query);
    Closing closing{*element};
    return element->frame();
  });
}

void AccessibilityUIAutomation::drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to,
                                     const DragOptions& options) {
  // Turns an endpoint into coordinates. A point is used as given, without a lookup; a marker is
  // resolved through frame(), which opens and closes its own element.
  auto endpoint = [&](const AccessibilityElementQuery& query) -> std::pair<double, double> {
    if (auto point = std::get_if<AccessibilityElementQuery::Point>(&query.value)) return {point->x, point->y};
    if (!std::holds_alternative<Marker>(query.value))
      throw UIAutomationError::pointOrMarkerRequired(backend(), "A drag endpoint");
    auto rect = frame(query);
    // The centre of the frame: x 20, y 100, width 60 and height 40 give (50, 120).
    return {rect.x + rect.width / 2, rect.y + rect.height / 2};
  };
  // Both endpoints are resolved before any input is sent, so a missing destination cannot leave a
  // gesture half done. The start is not looked up again, so its coordinates are those from before
  // the second lookup.
  auto start = endpoint(from);
  auto end = endpoint(to);
  sendHIDGesture(*simulator_, QZSimulatorControl::SimulatorHIDEvent::drag(
                                  start.first, start.second, end.first, end.second, options.delta,
                                  options.pressDuration, options.duration, options.releaseDuration));
}

// Throws for every query without looking anything up, so callers never receive a stream from this
// backend.
std::unique_ptr<QuiescenceStream> AccessibilityUIAutomation::quiescence(const AccessibilityElementQuery&,
                                                                        const QuiescenceParameters&) {
  throw UIAutomationError::operationUnsupported(backend(), "Quiescence");
}

}  // namespace QZSimulatorAX

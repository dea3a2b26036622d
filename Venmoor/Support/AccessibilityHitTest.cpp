// Hit tests (the element at a point, descended to the deepest control under
// it) and the three ways of finding the frontmost application.
#include <cstdio>

#include "Venmoor/Support/AccessibilityRequest.hpp"

namespace VenmoorSupport {

using namespace VenmoorRuntime;
using Kind = P::BridgeAXWire::ErrorKind;
using Node = P::BridgeAXWire::Node;

namespace {

// Formats a point for failure messages, so (12.34, 5) becomes "(12.3, 5.0)". snprintf cuts text
// that would overrun the buffer and still terminates it.
std::string oneDecimal(double x, double y) {
  char text[96];
  std::snprintf(text, sizeof text, "(%.1f, %.1f)", x, y);
  return text;
}

/// Element types at which a descent stops: the controls.
bool stopsDescent(std::uint64_t type) {
  // These numbers are compared with what client.elementTypeForAutomationType returns, not with the
  // raw automationType attribute, so an entry added here must use that mapped numbering.
  static const std::uint64_t stops[] = {9, 10, 12, 13, 14, 20, 33, 37, 38, 39, 40, 41, 42, 45, 49, 50, 52, 54, 79, 80};
  for (auto stop : stops)
    if (type == stop) return true;
  return false;
}

}  // namespace

Outcome<P::BridgeAXHitTestResponse> AccessibilityRequest::hitTest(QZAXClient& client, double x, double y,
                                                                  std::optional<std::int32_t> pid,
                                                                  const std::optional<std::vector<Node>>& attributes,
                                                                  std::optional<std::uint32_t> displayID,
                                                                  P::BridgeAXClientType clientType) {
  using Response = P::BridgeAXHitTestResponse;
  // Counted before the call, so a hit test that fails still shows up in the total.
  ++traversal.roundTrips;
  // A missing pid is sent as 0, the case that the messages below call system-wide.
  auto hit = displayID ? client.hitTestAtPoint(x, y, pid.value_or(0), *displayID, static_cast<unsigned>(clientType))
                       : client.hitTestAtPoint(x, y, pid.value_or(0));
  switch (hit.status) {
    case QZAXHitTestOutcome::hit: {
      // The answer is a single element, so the node budget is set to one before buildNode runs.
      // Clearing truncated keeps the result of an earlier traversal on this object from leaking
      // into this one.
      traversal.remainingNodes = 1;
      traversal.truncated = false;
      // Checked before descendHit, which would otherwise hand the missing element straight to
      // readAttributes.
      if (!hit.element)
        return {AccessibilityFailure::unclassified("the hit-test reported an element but returned none")};
      // The descent may swap the element, but the process id reported further down remains the one
      // that came with the original hit.
      auto target = descendHit(client, hit.element, x, y);
      auto read = buildNode(client, target, fetchList(attributes, displayID), false, 0, 0);
      if (auto node = std::get_if<P::BridgeAXNode>(&read.value))
        return {Response{Response::Element{*node, hit.owningProcessIdentifier}}};
      // Without a node, the variant holds the read outcome that explains why. From here on
      // failures carry the owner found by the hit test, because the caller's pid may be absent.
      const auto& unread = std::get<QZAXReadOutcome>(read.value);
      auto owner = std::to_string(hit.owningProcessIdentifier);
      switch (unread.status) {
        // A successful status without a node contradicts itself, so it is reported as a failure
        // instead of an empty element.
        case QZAXReadOutcome::read:
          return {
              AccessibilityFailure::unclassified("the hit element read reported success but returned no attributes")};
        case QZAXReadOutcome::applicationNotResponding:
          return {AccessibilityFailure::notResponding(
              "pid " + owner + " did not respond to the read of the hit element before it timed out",
              hit.owningProcessIdentifier)};
        case QZAXReadOutcome::applicationUnavailable:
          return {AccessibilityFailure::classified("pid " + owner + " has no accessibility server",
                                                   Kind::applicationUnavailable, hit.owningProcessIdentifier)};
        default:
          return {AccessibilityFailure::runtimeFailure("failed to read the hit element", unread.axError(),
                                                       hit.owningProcessIdentifier)};
      }
    }
    // Nothing at the point is a successful response of its own kind, not a failure.
    case QZAXHitTestOutcome::empty:
      return {Response{Response::Empty{}}};
    case QZAXHitTestOutcome::applicationUnavailable:
      return {AccessibilityFailure::classified(
          pid ? "pid " + std::to_string(*pid) + " has no accessibility server to hit-test"
              : "no accessibility server responded to the system-wide hit-test",
          Kind::applicationUnavailable, pid)};
    case QZAXHitTestOutcome::applicationNotResponding:
      return {AccessibilityFailure::notResponding(
          pid ? "pid " + std::to_string(*pid) + " did not respond to the hit-test before it timed out"
              : "the application at the hit-test point did not respond before it timed out",
          pid)};
    default:
      return {
          AccessibilityFailure::runtimeFailure(hit.failureReason.value_or("the hit-test failed"), hit.axError, pid)};
  }
}

// Walks down one level per pass: read the type and children, stop at a control or a leaf,
// otherwise move to a child whose frame contains the point. A failed read ends the walk without an
// error, and each return hands back the deepest element reached so far, at worst the one passed
// in.
AXUIElementRef AccessibilityRequest::descendHit(QZAXClient& client, AXUIElementRef element, double x, double y) {
  // automationType has to stay first, since descentList[0] is the key used to pick it out of the
  // reply below.
  static const std::vector<std::string> descentList{std::string(P::rawValue(Node::automationType)),
                                                    std::string(P::rawValue(Node::children))};
  static const std::vector<std::string> frameList{std::string(P::rawValue(Node::frame))};
  int levels = 0;
  for (;;) {
    ++traversal.roundTrips;
    QZAXReadOutcome read;
    try {
      read = client.readAttributes(descentList, element);
    } catch (const QZAXError&) {
      return element;
    }
    if (read.status != QZAXReadOutcome::read) return element;
    auto children = QZAXClient::children(read);
    AXValue automationType;
    if (read.attributes)
      for (const auto& [key, value] : *read.attributes)
        if (key == AXValue(descentList[0])) automationType = value;
    // A boolean is ruled out explicitly so that it can't pass for a type number, and the sign is
    // tested before the cast to unsigned. An absent or unusable type doesn't stop the descent; the
    // children are still tried.
    if (auto type = QZAXBridgeInteger(automationType);
        type && !automationType.isBoolean() && *type >= 0 &&
        stopsDescent(client.elementTypeForAutomationType(static_cast<std::uint64_t>(*type))))
      return element;
    if (children.empty()) return element;
    ++levels;
    AXUIElementRef inside;
    // Goes from the last child to the first and ends at the first match, so a later sibling wins
    // where frames overlap. If the first and third of three children contain the point, the third
    // is taken and the other two cost no round trip.
    for (auto child = children.rbegin(); child != children.rend() && !inside; ++child) {
      ++traversal.roundTrips;
      try {
        auto frameRead = client.readAttributes(frameList, *child);
        // A child whose frame can't be read is passed over, as is one whose read throws, so one
        // bad sibling doesn't end the search.
        if (frameRead.status != QZAXReadOutcome::read || !frameRead.attributes) continue;
        AXValue frame;
        for (const auto& [key, value] : *frameRead.attributes)
          if (key == AXValue(frameList[0])) frame = value;
        if (frame.isNil()) continue;
        auto rect = QZAXBridgeRect(QZAXBridgeFrameDictionary(client, frame));
        if (!rect || !rect->x || !rect->y || !rect->width || !rect->height) continue;
        // The left and top edges belong to the frame, the right and bottom ones don't. With x 100
        // and width 50, 100 is inside and 150 is not, so neighbours that touch don't both claim
        // the shared edge. A frame of zero width or height contains no point.
        if (x >= *rect->x && y >= *rect->y && x < *rect->x + *rect->width && y < *rect->y + *rect->height)
          inside = *child;
      } catch (const QZAXError&) {
        continue;
      }
    }
    if (!inside) return element;
    element = inside;
    // Tested after the step down, so the element at the limit is returned without reading its type
    // or children. The limit also ends the walk if the children ever lead back to an ancestor.
    if (levels >= hitTestMaxDescent) return element;
  }
}

// Takes the owner of whatever lies at the point as the frontmost application. The process id is
// enough, so there is no descent and no attribute read, and the cost is one round trip.
QZAXFrontmostOutcome AccessibilityRequest::centerPointFrontmost(QZAXClient& client, double x, double y,
                                                                std::optional<std::uint32_t> displayID) {
  ++traversal.roundTrips;
  auto hit = displayID ? client.hitTestAtPoint(x, y, 0, *displayID, 0) : client.hitTestAtPoint(x, y, 0);
  auto at = oneDecimal(x, y);
  switch (hit.status) {
    case QZAXHitTestOutcome::hit:
      return QZAXFrontmostOutcome::makeResolved(hit.owningProcessIdentifier);
    case QZAXHitTestOutcome::empty:
      return QZAXFrontmostOutcome::make(QZAXFrontmostOutcome::unresolved,
                                        "system-wide hit-test at " + at + " found no element");
    case QZAXHitTestOutcome::applicationUnavailable:
      return QZAXFrontmostOutcome::make(QZAXFrontmostOutcome::applicationUnavailable,
                                        "no accessibility server responded to the system-wide hit-test at " + at);
    case QZAXHitTestOutcome::applicationNotResponding:
      return QZAXFrontmostOutcome::make(
          QZAXFrontmostOutcome::applicationNotResponding,
          "the application at " + at + " did not respond to the system-wide hit-test before it timed out");
    default:
      return QZAXFrontmostOutcome::make(QZAXFrontmostOutcome::unresolved,
                                        hit.failureReason.value_or("the system-wide hit-test failed"));
  }
}

// The point matters to centerPoint alone; the other two methods ignore x and y.
QZAXFrontmostOutcome AccessibilityRequest::resolveFrontmost(QZAXClient& client, P::BridgeAXFrontmostMethod method,
                                                            double x, double y,
                                                            std::optional<std::uint32_t> displayID) {
  switch (method) {
    case P::BridgeAXFrontmostMethod::centerPoint:
      return centerPointFrontmost(client, x, y, displayID);
    case P::BridgeAXFrontmostMethod::windowServer:
      return displayID ? client.windowServerFrontmostOnDisplay(*displayID) : client.windowServerFrontmost();
    case P::BridgeAXFrontmostMethod::runningBoard:
      // Refused instead of ignoring the display, because the plain lookup could name an
      // application that is on a different one.
      if (displayID)
        return QZAXFrontmostOutcome::make(QZAXFrontmostOutcome::unresolved,
                                          "RunningBoard does not support display-specific frontmost lookup");
      return client.runningBoardFrontmost();
  }
  // Reached when method holds a value outside the three cases.
  return QZAXFrontmostOutcome::make(QZAXFrontmostOutcome::unresolved,
                                    "could not resolve the frontmost application pid");
}

}  // namespace VenmoorSupport

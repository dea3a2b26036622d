/*
 * Resolves a query to the place a write should go and checks assertions on the host before it is
 * sent. A point passes straight through, after a hit-test when the caller asserts something. A
 * marker is looked up in one tree read, which yields the coordinates, the pid and an assertion
 * derived from the matched element. Mismatches and missing targets are thrown as errors, so a
 * returned target has passed the caller's check.
 */
#include "QZSimulatorAX/bridge/AXWriteTarget.hpp"

#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;

namespace {
std::string keyName(AXSearchableKey key) { return std::string(rawValue(key)); }
}  // namespace

void AXWriteTargets::validate(const UIAutomationBackend& backend, const std::optional<TapAssertion>& assertion,
                              const AccessibilityDocumentElement& element) {
  if (!assertion) return;
  // A missing attribute compares as empty text: asserting "" passes on an element without a label,
  // while asserting "OK" reports a mismatch against "".
  auto actual = element.searchableValue(assertion->key).value_or("");
  if (actual == assertion->value) return;
  throw UIAutomationError::valueMismatch(backend, keyName(assertion->key), assertion->value, actual);
}

std::optional<BridgeAXWriteAssertion> AXWriteTargets::derivedAssertion(const AccessibilityDocumentElement& element,
                                                                       AXSearchableKey key) {
  // Three searchable keys have a wire attribute here. For the others, such as title or role, the
  // write goes out without a derived assertion, as it does when the element has no value for the
  // key.
  std::optional<BridgeAXWire::Node> node;
  if (key == AXSearchableKey::label) node = BridgeAXWire::Node::label;
  if (key == AXSearchableKey::uniqueID) node = BridgeAXWire::Node::identifier;
  if (key == AXSearchableKey::value) node = BridgeAXWire::Node::value;
  if (!node) return std::nullopt;
  auto value = element.searchableValue(key);
  if (!value) return std::nullopt;
  return BridgeAXWriteAssertion{*node, *value};
}

void AXWriteTargets::assertBeforeWriting(AXBridgeTreeReader& reader, const TapAssertion& assertion, double x,
                                         double y) {
  AccessibilityRequestOptions options;
  options.keys = AXKeySets::defaultSet();
  // Requests the asserted attribute explicitly; otherwise a key outside the default set would read
  // as empty and fail validation.
  options.keys.insert(serializationKey(assertion.key));
  auto response = reader.hitTest(x, y, options);
  // No response and a response without elements are treated alike; otherwise the first element is
  // the one checked.
  auto elements = response ? response->elements.elements() : std::vector<AccessibilityDocumentElement>{};
  if (elements.empty()) throw UIAutomationError::noElementAtPoint(reader.backend(), x, y);
  validate(reader.backend(), assertion, elements.front());
}

AXWriteTarget AXWriteTargets::writeTarget(AXBridgeTreeReader& reader, const AccessibilityElementQuery& query,
                                          const std::string& operation,
                                          const std::optional<TapAssertion>& callerAssertion) {
  if (auto point = std::get_if<AccessibilityElementQuery::Point>(&query.value)) {
    if (callerAssertion) assertBeforeWriting(reader, *callerAssertion, point->x, point->y);
    // No pid and no assertion: a bare point names no element to hold the guest to.
    return {point->x, point->y, std::nullopt, std::nullopt};
  }
  auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value);
  if (!marker) throw UIAutomationError::pointOrMarkerRequired(reader.backend(), operation);
  auto read = reader.readRawTree(query, std::nullopt, false, BridgeAXTraversal::viewHierarchy,
                                 AccessibilityRequestOptions::unconfiguredClientType, std::nullopt);
  reader.warnIfTruncated(read.truncated);
  auto keys = AXKeySets::defaultSet();
  keys.insert(serializationKey(marker->key));
  auto snapshot = AXBridgeSnapshotDecoder::snapshot(read.tree, read.pid);
  auto elements = AXNodeSerializer::flatRecursiveDescription(*snapshot, keys);
  auto found = AXTreeWalk::preferredMatch(elements, marker->value, marker->key, marker->ignoresCase,
                                          AXTreeWalk::resolveMarkerTarget);
  if (found.resolved)
    if (auto resolved = std::get_if<AXTreeWalk::MarkerTarget::Resolved>(&found.resolved->value)) {
      validate(reader.backend(), callerAssertion, resolved->element);
      // Coordinates, pid and assertion come from the same read, so they describe one element at
      // one moment. The assertion uses the element's actual text, not the marker's, which can
      // differ when case is ignored.
      return {resolved->x, resolved->y, read.pid, derivedAssertion(resolved->element, marker->key)};
    }
  // Tells two failures apart. An off-screen resolution, or a match that gave no resolution at all,
  // is reported as not on screen; everything else is reported as not found.
  bool offScreen = found.resolved ? std::holds_alternative<AXTreeWalk::MarkerTarget::OffScreen>(found.resolved->value)
                                  : found.matched;
  if (offScreen) throw UIAutomationError::elementNotOnScreen(reader.backend(), keyName(marker->key), marker->value);
  throw UIAutomationError::elementNotFound(reader.backend(), keyName(marker->key), marker->value);
}

UIAutomationError AXWriteTargets::emptyWriteTargetError(const UIAutomationBackend& backend,
                                                        const AccessibilityElementQuery& query, double x, double y) {
  // A marker had been found when its target was resolved, so an empty target now means the element
  // moved; a point had no element to begin with.
  if (auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value))
    return UIAutomationError::elementMoved(backend, keyName(marker->key), marker->value);
  return UIAutomationError::noElementAtPoint(backend, x, y);
}

}  // namespace QZSimulatorAX

// Where a write over the bridge goes: the screen point, the owning process
// and the guest-side assertion, resolved from a query through a tree
// reader; the host-side check of a caller's assertion; and the error for a
// write that found nothing at its target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QZSimulatorAX/bridge/AXBridgeTreeReader.hpp"

namespace QZSimulatorAX {

/// The attribute value an element must have before a tap.
struct TapAssertion {
  AXSearchableKey key = AXSearchableKey::label;
  std::string value;
  bool operator==(const TapAssertion&) const = default;
};

struct AXWriteTarget {
  double x = 0, y = 0;
  std::optional<std::int32_t> pid;
  std::optional<QZSimulatorBridgeProtocol::BridgeAXWriteAssertion> assertion;
  bool operator==(const AXWriteTarget&) const = default;
};

namespace AXWriteTargets {
/// A point as it is (hit-testing first only for a caller assertion); a
/// marker through one bounded tree read; whole-tree queries refused.
AXWriteTarget writeTarget(AXBridgeTreeReader& reader, const AccessibilityElementQuery& query,
                          const std::string& operation, const std::optional<TapAssertion>& callerAssertion);
void assertBeforeWriting(AXBridgeTreeReader& reader, const TapAssertion& assertion, double x, double y);
/// valueMismatch unless the element's text for the key (empty when none)
/// equals the asserted value.
void validate(const UIAutomationBackend& backend, const std::optional<TapAssertion>& assertion,
              const AccessibilityDocumentElement& element);
/// The element's own value for label, identifier or value; else nothing.
std::optional<QZSimulatorBridgeProtocol::BridgeAXWriteAssertion> derivedAssertion(
    const AccessibilityDocumentElement& element, AXSearchableKey key);
UIAutomationError emptyWriteTargetError(const UIAutomationBackend& backend, const AccessibilityElementQuery& query,
                                        double x, double y);
}  // namespace AXWriteTargets

}  // namespace QZSimulatorAX

// The tree reader over the guest bridge: what an implementation supplies
// (the raw read, the hit test, the warnings, the profile) and what every
// implementation shares: describeTree (traversal choice, client refusal,
// read plan, raw read, warnings, marker and tree results with filter,
// match, interactability refinement, coverage and profile), frameFromTree,
// and the write targets (AXWriteTarget.hpp). AXBridgeUIAutomation is the
// implementation the server uses. Every operation blocks its caller.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "QZSimulatorAX/automation/UIAutomationError.hpp"
#include "QZSimulatorAX/bridge/AXTreeRead.hpp"
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/element/AccessibilityElementsResponse.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"

namespace QZSimulatorAX {

/// The bound of every raw read.
inline constexpr std::int64_t axBridgeMaxDepth = 50;
inline constexpr std::int64_t axBridgeMaxNodes = 3000;

struct AXBridgeReadPlan {
  AXSerialization serialization;
  std::optional<std::vector<QZSimulatorBridgeProtocol::BridgeAXWire::Node>> attributes;
  QZSimulatorBridgeProtocol::BridgeAXTraversal traversal = QZSimulatorBridgeProtocol::BridgeAXTraversal::viewHierarchy;
  AXKeySet unsatisfiableKeys;
  bool enableProfiling = false;
  bool explainUnreachable = false;
};

namespace AXScreenBoundsClassifier {
/// Adds clippedByScreen to a blocked element whose complete frame leaves
/// the screen.
AccessibilityDocumentElement notingScreenClipping(AccessibilityDocumentElement element,
                                                  const std::optional<AccessibilityScreenInfo>& screen);
}  // namespace AXScreenBoundsClassifier

class AXBridgeTreeReader {
 public:
  virtual ~AXBridgeTreeReader() = default;

  // Supplied by the implementation.
  virtual UIAutomationBackend backend() const = 0;
  virtual AXTreeRead readRawTree(
      const AccessibilityElementQuery& query,
      const std::optional<std::vector<QZSimulatorBridgeProtocol::BridgeAXWire::Node>>& attributes,
      bool explainUnreachable, QZSimulatorBridgeProtocol::BridgeAXTraversal traversal,
      QZSimulatorBridgeProtocol::BridgeAXClientType clientType, std::optional<double> queryTimeout) = 0;
  virtual std::optional<AccessibilityElementsResponse> hitTest(double x, double y,
                                                               const AccessibilityRequestOptions& options) = 0;
  /// The traversal for the strategy auto: semantic with a client type,
  /// single-fetch unless a reachability key is serialised, else
  /// view-hierarchy.
  virtual QZSimulatorBridgeProtocol::BridgeAXTraversal autoTraversal(const AccessibilityRequestOptions& options) const;
  virtual void warnIfUnsatisfiable(const AXKeySet& keys, QZSimulatorBridgeProtocol::BridgeAXTraversal traversal) = 0;
  virtual void warnIfTruncated(bool truncated) = 0;
  virtual void warnIfReachabilityAcrossTree(const AXKeySet& keys) = 0;
  virtual void warnIfMostElementsUnframed(const std::optional<AccessibilityFrameSummary>& summary) = 0;
  /// The guestBridge profile of a read with timings; nothing without them.
  virtual std::optional<AccessibilityProfile> profile(const AXTreeRead& read, std::int64_t elementCount,
                                                      double serializeDuration,
                                                      QZSimulatorBridgeProtocol::BridgeAXTraversal traversal) const;

  // Shared.
  AccessibilityElementsResponse describeTree(const AccessibilityElementQuery& query,
                                             const AccessibilityRequestOptions& options);
  /// The frame of the first element the query selects.
  AXRect frameFromTree(const AccessibilityElementQuery& query);
  AXBridgeReadPlan readPlan(const AccessibilityRequestOptions& options, const AXKeySet& including,
                            bool explainUnreachable) const;
  QZSimulatorBridgeProtocol::BridgeAXTraversal resolvedTraversal(const AccessibilityRequestOptions& options) const;
  void refuseClientWithoutTranslatorVocabulary(const AccessibilityRequestOptions& options,
                                               QZSimulatorBridgeProtocol::BridgeAXTraversal traversal) const;
  /// clippedByScreen, and with "occluded_by" handledBy or occluded for
  /// blocked elements whose explaining element is known.
  std::vector<AccessibilityDocumentElement> refiningInteractable(std::vector<AccessibilityDocumentElement> elements,
                                                                 const std::optional<AccessibilityScreenInfo>& screen,
                                                                 const AccessibilityRequestOptions& options) const;

 private:
  AccessibilityElementsResponse markerResult(const AccessibilityElementQuery::Marker& marker, const AXTreeRead& read,
                                             const AXBridgeReadPlan& plan, const AccessibilityElementQuery& query,
                                             const AccessibilityRequestOptions& options);
  AccessibilityElementsResponse treeResult(const AXTreeRead& read, const AXBridgeReadPlan& plan,
                                           const AccessibilityElementQuery& query,
                                           const AccessibilityRequestOptions& options);
  AXTreeRead rawRead(const AccessibilityElementQuery& query, const AXBridgeReadPlan& plan,
                     const AccessibilityRequestOptions& options);
};

}  // namespace QZSimulatorAX

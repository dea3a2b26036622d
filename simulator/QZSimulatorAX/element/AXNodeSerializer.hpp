// Snapshot trees as document elements (AXNodeSerializer: flat in pre-order
// or nested, exactly the requested fields, the derived type and the
// interactability verdict) and the walks over the results (AXTreeWalk: the
// screen of a guest tree, marker searches with diagnostics, the preferred
// match of a marker and its point).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXNode.hpp"

namespace QZSimulatorAX {

/// How a read serialises: its keys, nested or flat.
struct AXSerialization {
  AXKeySet keys;
  bool nested = false;
  bool operator==(const AXSerialization&) const = default;
};

/// The processes a serialisation met (no lock of its own).
struct SeenPIDs {
  std::set<std::int32_t> pids;
};

namespace AXNodeSerializer {
AccessibilityDocumentElement nodeElement(const AXElementSnapshot& snapshot, const AXKeySet& keys,
                                         AccessibilityProfilingCollector* collector = nullptr);
std::vector<AccessibilityDocumentElement> flatRecursiveDescription(const AXElementSnapshot& snapshot,
                                                                   const AXKeySet& keys,
                                                                   AccessibilityProfilingCollector* collector = nullptr,
                                                                   SeenPIDs* seenPids = nullptr);
std::vector<AccessibilityDocumentElement> nestedRecursiveDescription(
    const AXElementSnapshot& snapshot, const AXKeySet& keys, AccessibilityProfilingCollector* collector = nullptr,
    SeenPIDs* seenPids = nullptr);
std::optional<AccessibilityInteractable> interactable(const AXHittability& hittability, const AXRect& frame);
/// The role without a leading "AX", demangled.
std::string derivedType(const std::string& role);
/// The frame as the platform's rectangle text: {{x, y}, {width, height}}.
std::string rectText(const AXRect& frame);
}  // namespace AXNodeSerializer

namespace AXTreeWalk {
std::optional<AccessibilityScreenInfo> screenInfo(const QZSimulatorBridgeProtocol::BridgeAXNode& tree);
AccessibilitySearchResult<AccessibilityDocumentElement> search(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& markerValue, AXSearchableKey key,
    bool ignoresCase);
/// The first exact match (text equal to the marker), else the first match.
std::optional<AccessibilityDocumentElement> matchingElement(const std::vector<AccessibilityDocumentElement>& elements,
                                                            const std::string& markerValue, AXSearchableKey key,
                                                            bool ignoresCase);

struct MarkerTarget {
  struct Resolved {
    AccessibilityDocumentElement element;
    double x = 0, y = 0;
  };
  struct NotFound {};
  struct OffScreen {};
  std::variant<Resolved, NotFound, OffScreen> value;
};
/// The centre of a complete frame of positive size, else nothing.
std::optional<MarkerTarget> resolveMarkerTarget(const AccessibilityDocumentElement& element);

template <class Result>
struct PreferredMatch {
  std::optional<Result> resolved;
  bool matched = false;
};
PreferredMatch<AccessibilityDocumentElement> preferredMatch(const std::vector<AccessibilityDocumentElement>& elements,
                                                            const std::string& markerValue, AXSearchableKey key,
                                                            bool ignoresCase);
PreferredMatch<MarkerTarget> preferredMatch(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& markerValue, AXSearchableKey key,
    bool ignoresCase, const std::function<std::optional<MarkerTarget>(const AccessibilityDocumentElement&)>& resolve);
}  // namespace AXTreeWalk

}  // namespace QZSimulatorAX

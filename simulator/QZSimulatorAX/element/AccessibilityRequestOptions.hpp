// The options of one accessibility read (format, keys, profiling, coverage,
// remote content, filter, match, traversal, client, time limits), the keys
// a read widens them to (serializationKeys), and the narrowing of its
// elements by filter and match, with the narrowing record it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorAX/element/AXKeys.hpp"
#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"

namespace QZSimulatorAX {

struct AccessibilityStallObservation;

enum class AccessibilityOutputFormat { defaultFormat, nested, complete };
enum class AXTraversalStrategy { automatic, viewHierarchy, semantic, singleFetch };
enum class AccessibilityElementFilter { all, interactable };
enum class AccessibilityScrollDirection { up, down, left, right, visible };

/// The traversal a strategy names; nothing for automatic.
std::optional<QZSimulatorBridgeProtocol::BridgeAXTraversal> traversal(AXTraversalStrategy strategy);
/// The keys a traversal cannot fetch for every element: type for semantic.
AXKeySet unsatisfiableKeys(QZSimulatorBridgeProtocol::BridgeAXTraversal traversal);

struct AccessibilityMatch {
  std::string value;
  AXSearchableKey key = AXSearchableKey::label;
  bool ignoresCase = false;

  /// Nothing for an empty value.
  static std::optional<AccessibilityMatch> make(std::string value, AXSearchableKey key, bool ignoresCase);
  bool matches(const std::optional<std::string>& text) const;
  std::vector<AccessibilityDocumentElement> apply(const std::vector<AccessibilityDocumentElement>& elements) const;
  std::string description() const;
  bool operator==(const AccessibilityMatch&) const = default;
};

struct AccessibilityRemoteContentOptions {
  double gridStepSize = 0;
  std::optional<AXRect> region;  ///< nothing: the whole screen
  std::uint64_t maxPoints = 0;
  std::string description() const;
  bool operator==(const AccessibilityRemoteContentOptions&) const = default;
};

/// Case-insensitive containment without locale rules (ASCII and Unicode
/// simple case folding).
bool containsIgnoringCase(const std::string& text, const std::string& part);
bool equalsIgnoringCase(const std::string& a, const std::string& b);

struct AccessibilityRequestOptions {
  AccessibilityOutputFormat format = AccessibilityOutputFormat::defaultFormat;
  AXKeySet keys = AXKeySets::defaultSet();
  bool enableProfiling = false;
  bool collectFrameCoverage = false;
  std::optional<AccessibilityRemoteContentOptions> remoteContentOptions;
  AccessibilityElementFilter filter = AccessibilityElementFilter::all;
  std::function<void(const AccessibilityStallObservation&)> stallObserver;
  std::optional<AccessibilityMatch> match;
  AXTraversalStrategy traversalStrategy = AXTraversalStrategy::automatic;
  std::optional<QZSimulatorControl::SimulatorAccessibilityTiming> timing;
  std::optional<QZSimulatorBridgeProtocol::BridgeAXClientType> clientType;

  static constexpr auto unconfiguredClientType = QZSimulatorBridgeProtocol::BridgeAXClientType::noClient;
  /// {frameDict, type, label}.
  static const AXKeySet& frameCoverageKeys();

  bool nestedFormat() const { return format != AccessibilityOutputFormat::defaultFormat; }
  QZSimulatorBridgeProtocol::BridgeAXClientType resolvedClientType() const {
    return clientType.value_or(unconfiguredClientType);
  }
  AXKeySet serializationKeys() const { return serializationKeys(AXKeySet{}); }
  AXKeySet serializationKeys(const AXKeySet& including) const;
  AXKeySet unsatisfiableKeys(QZSimulatorBridgeProtocol::BridgeAXTraversal traversal) const;
  /// Filter, then match.
  std::vector<AccessibilityDocumentElement> narrowing(const std::vector<AccessibilityDocumentElement>& elements,
                                                      const std::optional<AXRect>& screen) const;
  std::string description() const;
};

/// The keys a read with these settings must fetch for `keys`.
AXKeySet serializationKeys(const AXKeySet& keys, AccessibilityOutputFormat format, AccessibilityElementFilter filter,
                           const std::optional<AccessibilityMatch>& match, bool collectFrameCoverage);

/// The interactable filter's keep and prune (screen) rules.
bool keepsAsInteractable(const AccessibilityDocumentElement& element);
bool prunedByScreen(const AccessibilityDocumentElement& element, const std::optional<AXRect>& screen);
std::vector<AccessibilityDocumentElement> apply(AccessibilityElementFilter filter,
                                                const std::vector<AccessibilityDocumentElement>& elements,
                                                const std::optional<AXRect>& screen);

namespace AccessibilityElementRetention {
/// Drops pruned subtrees; an element that is not kept is replaced by its
/// retained children.
std::vector<AccessibilityDocumentElement> retaining(
    const std::vector<AccessibilityDocumentElement>& elements,
    const std::function<bool(const AccessibilityDocumentElement&)>& keep,
    const std::function<bool(const AccessibilityDocumentElement&)>& prune);
}  // namespace AccessibilityElementRetention

struct AccessibilityNarrowing {
  std::optional<std::string> match;
  std::optional<std::string> matchKey;
  std::optional<bool> ignoreCase;
  std::string filter = "all";
  std::int64_t walked = 0;
  std::int64_t matched = 0;

  static AccessibilityNarrowing make(AccessibilityElementFilter filter, const std::optional<AccessibilityMatch>& match,
                                     std::int64_t walked, std::int64_t matched);
  static AccessibilityNarrowing make(AccessibilityElementFilter filter, const std::optional<AccessibilityMatch>& match,
                                     const std::vector<AccessibilityDocumentElement>& walked,
                                     const std::vector<AccessibilityDocumentElement>& discovered,
                                     const std::vector<AccessibilityDocumentElement>& reported);
  bool operator==(const AccessibilityNarrowing&) const = default;
};
nlohmann::json json(const AccessibilityNarrowing& narrowing);

}  // namespace QZSimulatorAX

namespace QZSimulatorBridgeProtocol {
template <>
struct Words<QZSimulatorAX::AccessibilityOutputFormat> {
  static constexpr auto values = std::to_array<std::string_view>({"default", "nested", "complete"});
};
template <>
struct Words<QZSimulatorAX::AXTraversalStrategy> {
  static constexpr auto values =
      std::to_array<std::string_view>({"auto", "view-hierarchy", "semantic", "single-fetch"});
};
template <>
struct Words<QZSimulatorAX::AccessibilityElementFilter> {
  static constexpr auto values = std::to_array<std::string_view>({"all", "interactable"});
};
}  // namespace QZSimulatorBridgeProtocol

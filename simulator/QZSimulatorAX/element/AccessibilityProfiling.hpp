// The profile a read carries when asked to profile itself (the bridge's
// AXBridgeProfile or the translator's AccessibilityProfilingData), the
// collector a translator read counts its work into, and the other small
// reports of a document: the client report, the automation state and the
// translator read metrics. Durations are seconds; "_ms" keys hold them
// times 1000.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"

namespace QZSimulatorAX {

// Profile of a read made through the bridge. The optional members are those that may be unknown;
// they are written as null, while the plain ones are written even when still 0.
struct AXBridgeProfile {
  std::int64_t elementCount = 0;
  double totalDuration = 0, acquireDuration = 0, readDuration = 0, serializeDuration = 0;
  QZSimulatorBridgeProtocol::BridgeAXTraversal traversal = QZSimulatorBridgeProtocol::BridgeAXTraversal::viewHierarchy;
  std::optional<std::int64_t> machRoundTrips;
  std::optional<double> hostDecodeDuration;
  std::optional<std::int64_t> responseBytes;
  bool operator==(const AXBridgeProfile&) const = default;
};

// Filled by AccessibilityProfilingCollector::finalize. totalXPCDuration covers the requests of the
// whole read, readDuration only those after markWalkStart, and acquireDuration is the sum of
// translationDuration and elementConversionDuration.
struct AccessibilityProfilingData {
  std::int64_t elementCount = 0;
  double totalDuration = 0, acquireDuration = 0, readDuration = 0, serializeDuration = 0;
  std::int64_t attributeFetchCount = 0, xpcCallCount = 0;
  double translationDuration = 0, elementConversionDuration = 0, totalXPCDuration = 0;
  std::set<std::string> fetchedKeys;
  std::string description() const;
  bool operator==(const AccessibilityProfilingData&) const = default;
};

// Holds one kind of profile or the other. The two share their first five JSON keys, so a consumer
// must look at the rest to tell them apart.
struct AccessibilityProfile {
  std::variant<AccessibilityProfilingData, AXBridgeProfile> value;
  bool operator==(const AccessibilityProfile&) const = default;
};

// Stores only the client type; tree and caveat are worked out from it and so cannot disagree with
// it.
struct AccessibilityClientReport {
  enum class Tree { automation, voiceOver };
  QZSimulatorBridgeProtocol::BridgeAXClientType clientType = QZSimulatorBridgeProtocol::BridgeAXClientType::noClient;
  Tree tree() const;
  std::optional<std::string> caveat() const;
  bool operator==(const AccessibilityClientReport&) const = default;
};

struct AccessibilityAutomationState {
  bool enabled = false;
  bool asserted = false;
  bool operator==(const AccessibilityAutomationState&) const = default;
};

// One request as the collector saw it. The type is kept as the raw number and turned into a word
// only when kindName is called.
struct AccessibilityTranslatorRequestTiming {
  std::uint64_t requestType = 0;
  double duration = 0;
  /// "application", "attribute", "frontmost", "multiple_attribute",
  /// "hit_test", else "unknown".
  std::string kindName() const;
  bool operator==(const AccessibilityTranslatorRequestTiming&) const = default;
};

enum class AXTranslationTransportKind { bridge, coreSimulator };

struct AccessibilityTranslatorReadMetrics {
  std::int64_t elementCount = 0, roundTrips = 0;
  double readDuration = 0, totalDuration = 0;
  AXTranslationTransportKind transport = AXTranslationTransportKind::bridge;
  double acquireDuration = 0, springBoardCheckDuration = 0;
  std::int64_t acquireRoundTrips = 0;
  std::optional<AccessibilityTranslatorRequestTiming> slowestRequest;
  std::int64_t requestsBehindAbandoned = 0;
  // Empty and 0 differ: the collector's probeDuration is empty when no request was watched.
  std::optional<double> probeDuration;
  bool operator==(const AccessibilityTranslatorReadMetrics&) const = default;
};

/// Counts the work of one translator read; shared by its threads.
class AccessibilityProfilingCollector {
 public:
  AccessibilityProfilingCollector();

  // These three are public and outside the lock. Set them where no other thread touches them, and
  // the first two before finalize, which adds them into acquireDuration.
  double translationDuration = 0;
  double elementConversionDuration = 0;
  double springBoardCheckDuration = 0;
  // Being const, and next to a mutex, it makes the collector neither copyable nor assignable;
  // threads have to share one instance.
  const double readStart;  ///< wall clock, seconds

  double elapsed() const;
  void recordRequest(std::uint64_t type, double duration, bool behindAbandoned);
  void recordElement();
  void recordAttributeFetch(const std::string& name);
  // Call once, after the tree is acquired and before the walk. Another call would move the
  // boundary and count earlier walk requests as acquiring.
  void markWalkStart();
  // Takes nanoseconds, unlike the other durations here; probeDuration converts the sum to seconds.
  void recordProbe(std::uint64_t nanoseconds);

  std::int64_t elementCount() const;
  std::int64_t attributeFetchCount() const;
  std::int64_t xpcCallCount() const;
  double totalXPCDuration() const;
  std::set<std::string> fetchedKeys() const;
  // Stays 0 until markWalkStart has been called, however many requests were recorded.
  std::int64_t acquireRoundTrips() const;
  std::int64_t requestsBehindAbandoned() const;
  // Empty until the first request is recorded.
  std::optional<AccessibilityTranslatorRequestTiming> slowestRequest() const;
  std::optional<double> probeDuration() const;

  AccessibilityProfilingData finalize(double walkDuration) const;

 private:
  // Mutable so that the const getters and finalize can lock it. It guards the private members
  // below.
  mutable std::mutex lock_;
  std::int64_t elementCount_ = 0, attributeFetchCount_ = 0, xpcCallCount_ = 0;
  // The second value is the first one's snapshot at markWalkStart, so their difference is the
  // request time of the walk.
  double totalXPCDuration_ = 0, xpcDurationBeforeWalk_ = 0;
  std::int64_t xpcCallsBeforeWalk_ = 0, requestsBehindAbandoned_ = 0, watchedRequests_ = 0;
  std::uint64_t probeNanoseconds_ = 0;
  std::optional<AccessibilityTranslatorRequestTiming> slowestRequest_;
  std::set<std::string> fetchedKeys_;
};

/// Seconds since the epoch on the wall clock.
double wallClockSeconds();

nlohmann::json json(const AXBridgeProfile& profile);
nlohmann::json json(const AccessibilityProfilingData& profile);
nlohmann::json json(const AccessibilityProfile& profile);
nlohmann::json json(const AccessibilityClientReport& report);
nlohmann::json json(const AccessibilityAutomationState& state);

}  // namespace QZSimulatorAX

namespace QZSimulatorBridgeProtocol {
template <>
struct Words<QZSimulatorAX::AccessibilityClientReport::Tree> {
  // Position is the only link between a word and its enumerator, so keep this list in the order of
  // Tree and extend both together.
  static constexpr auto values = std::to_array<std::string_view>({"automation", "voiceover"});
};
}  // namespace QZSimulatorBridgeProtocol

// How a read or a marker search ended: the modal view in front, the read
// outcome, search results and their diagnostics, and the observation of a
// stalled translator request (with the host facts it carries).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorServices/Characters.hpp"

namespace QZSimulatorAX {

struct AccessibilityModalInfo {
  enum class Kind { system, app };
  Kind kind = Kind::system;
  std::string elementType;
  std::optional<std::string> label;

  static AccessibilityModalInfo from(const QZSimulatorBridgeProtocol::BridgeAXModal& modal);
  bool operator==(const AccessibilityModalInfo&) const = default;
};
nlohmann::json json(const AccessibilityModalInfo& modal);

enum class AccessibilityReadOutcome { complete, abortedUnanswered, abortedDeadline, cancelled };
/// The outcome a failed read's error tells, if any.
std::optional<AccessibilityReadOutcome> readOutcome(std::exception_ptr failure);

struct AccessibilitySearchDiagnostics {
  std::vector<std::string> unmatchedValues;
  bool truncated = false;
  std::optional<std::string> readError;

  static constexpr std::size_t maximumValues = 50;
  static constexpr std::size_t maximumCharacters = 200;
  /// Keeps the first 50 values, each cut to 200 characters; either cut
  /// sets truncated.
  static AccessibilitySearchDiagnostics make(std::vector<std::string> values, bool truncated,
                                             std::optional<std::string> readError);
  bool operator==(const AccessibilitySearchDiagnostics&) const = default;
};

using QZSimulatorServices::prefixCharacters;

template <class Found>
struct AccessibilitySearchResult {
  std::optional<Found> match;
  std::optional<AccessibilitySearchDiagnostics> diagnostics;
};

enum class AccessibilityStallOutcome { answered, unanswered, cancelled };

struct AXThreadCPU;  // stall/AXStallReadings.hpp

struct AXThreadUse {
  std::uint64_t id = 0;
  std::string name;
  std::int64_t cpuMilliseconds = 0;
  std::int32_t runState = 0;
  std::int64_t rank = 0;
  bool operator==(const AXThreadUse&) const = default;
  /// Every thread of `after` by CPU used since `before`, busiest first
  /// (ties keep their order); empty when either list is.
  static std::vector<AXThreadUse> ranked(const std::vector<AXThreadCPU>& before, const std::vector<AXThreadCPU>& after);
};
struct AXHostFacts {
  std::string name, model, cpu;
  std::int64_t cpuCount = 0, memoryGigabytes = 0;
  bool operator==(const AXHostFacts&) const = default;
  /// This host's, read once per process.
  static const AXHostFacts& current();
};
struct AXMemoryState {
  std::optional<std::string> pressure;
  std::optional<std::int64_t> freePercent, swapUsedMegabytes;
  bool operator==(const AXMemoryState&) const = default;
  static AXMemoryState read();
  /// "normal" (1), "warn" (2), "critical" (4), else "level" and the number.
  static std::string pressureName(std::int32_t level);
};
/// What the host did while a request waited (AXHostSampler.hpp condenses
/// it from two host snapshots); the summary members are filled from the
/// groups by AXHostActivity::between.
struct AXHostActivity {
  struct ProcessUse {
    std::int32_t pid = 0, ppid = 0;
    std::string name;
    std::int64_t cpuMilliseconds = 0;
    bool operator==(const ProcessUse&) const = default;
  };
  struct NameUse {
    std::string name;
    std::int64_t processes = 0, cpuMilliseconds = 0;
    bool operator==(const NameUse&) const = default;
  };
  struct Group {
    std::optional<std::int32_t> launchdPID;
    std::optional<std::string> udid;
    std::int64_t cpuMilliseconds = 0, processes = 0;
    std::vector<ProcessUse> busiest;
    bool isOwn = false;
    bool operator==(const Group&) const = default;
  };

  std::optional<std::int64_t> startMilliseconds, windowMilliseconds, userCPUMilliseconds, busyPercent, activeSimulators,
      ownSimulatorCPUMilliseconds, otherSimulatorsCPUMilliseconds;
  std::optional<std::int64_t> busyMilliseconds;
  std::int64_t processes = 0;
  std::vector<ProcessUse> busiest;
  std::vector<NameUse> names;
  std::vector<Group> simulators;
  Group outside;
  bool operator==(const AXHostActivity&) const = default;
};

struct AccessibilityStallObservation {
  std::string requestKind;
  std::int32_t pid = 0;
  double duration = 0;
  AccessibilityStallOutcome outcome = AccessibilityStallOutcome::answered;
  std::optional<std::int64_t> baselineMilliseconds, cpuMilliseconds, contextSwitches, syscalls, pageins, runningThreads,
      threads;
  std::string processStatus;
  std::optional<double> hostLoad;
  std::optional<std::int64_t> hostBusyPercent;
  std::optional<std::vector<AXThreadUse>> busiestThreads;
  std::optional<AXThreadUse> mainThread;
  std::optional<std::int64_t> footprintMegabytes, residentMegabytes;
  AXHostFacts host;
  AXMemoryState memory;
  std::int64_t probeMicroseconds = 0, probeInlineMicroseconds = 0, sweepMicroseconds = 0;
  bool probedBefore = false;
  bool targetReplaced = false;
  std::optional<AXHostActivity> hostActivity;

  std::optional<std::int64_t> userCPUMilliseconds() const;
  std::optional<std::int64_t> activeSimulators() const;
  std::optional<std::int64_t> ownSimulatorCPUMilliseconds() const;
  std::optional<std::int64_t> otherSimulatorsCPUMilliseconds() const;
};

}  // namespace QZSimulatorAX

namespace QZSimulatorBridgeProtocol {
template <>
struct Words<QZSimulatorAX::AccessibilityModalInfo::Kind> {
  static constexpr auto values = std::to_array<std::string_view>({"system", "app"});
};
template <>
struct Words<QZSimulatorAX::AccessibilityReadOutcome> {
  static constexpr auto values =
      std::to_array<std::string_view>({"complete", "aborted_unanswered", "aborted_deadline", "cancelled"});
};
template <>
struct Words<QZSimulatorAX::AccessibilityStallOutcome> {
  static constexpr auto values = std::to_array<std::string_view>({"answered", "unanswered", "cancelled"});
};
}  // namespace QZSimulatorBridgeProtocol

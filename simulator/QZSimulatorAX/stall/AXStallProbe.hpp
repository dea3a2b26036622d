// Stall watching of translator requests. With ZDX_AX_STALL_PROBE on and a
// stall observer set, each send is watched: 0.25 s after it starts the
// target process's counters and a host snapshot are taken; a request that
// waited a second or more is reported as an AccessibilityStallObservation
// (to the observer, and as one "ax_stall_probe …" line to the stall logger)
// with the process's counters, the host's load, memory and busy share, and
// what the host's processes and simulators did meanwhile (AXHostSampler.hpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorAX/stall/AXHostSampler.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"

namespace QZSimulatorAX {

namespace AXStallProbe {
/// From ZDX_AX_STALL_PROBE, read once: on unless unset or "0", "false", "no", "off".
bool isEnabled();
bool enabledBy(const char* value);
/// The report line: "ax_stall_probe kind=… pid=… duration_ms=… outcome=…" and the rest.
std::string describe(const AccessibilityStallObservation& observation);
std::string describe(const AXHostFacts& facts);
/// The name of a process state letter ("running", "sleeping", …).
std::string statusName(char state);
AXHostFacts hostFacts();
}  // namespace AXStallProbe

/// One process's counters from /proc.
struct AXStallReading {
  std::uint64_t uptimeNanoseconds = 0;
  std::optional<std::int64_t> cpuMilliseconds, contextSwitches, threads, runningThreads;
  std::optional<char> state;
  static AXStallReading read(std::int32_t pid);
};

class AXStallWatch {
 public:
  /// Watches nothing unless the probe is on and someone observes.
  AXStallWatch(std::int32_t pid, std::optional<std::string> ownUDID, bool observed);
  ~AXStallWatch();
  /// Ends the watch; a wait of a second or more is observed and logged.
  void report(const std::string& kind, AccessibilityStallOutcome outcome,
              const std::function<void(const AccessibilityStallObservation&)>& observer,
              const QZControlCore::LoggerPtr& logger);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace QZSimulatorAX

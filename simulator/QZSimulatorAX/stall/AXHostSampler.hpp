// Host activity around a slow translator request: snapshots of the user's
// processes (pid, parent, name, start, CPU time) and of the host's CPU
// ticks read from /proc, shared for half a second between callers; the
// simulator device a process belongs to (its "launchd_sim" ancestor, whose
// arguments name the device's <UDID>/data directory); and two snapshots
// condensed into an AXHostActivity with its log fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"

namespace QZSimulatorAX {

struct AXHostCPUTicks {
  std::uint32_t user = 0, system = 0, idle = 0, nice = 0;
  /// Nothing when the host's counters cannot be read.
  static std::optional<AXHostCPUTicks> read();
  /// Busy share between the earlier ticks and these (32-bit differences);
  /// nothing when no tick passed.
  std::optional<double> busyShare(const AXHostCPUTicks& since) const;
};

struct AXHostProcess {
  std::int32_t pid = 0, ppid = 0;
  std::string name;
  std::uint64_t startMicroseconds = 0, cpuNanoseconds = 0;
};

struct AXHostSnapshot {
  std::map<std::int32_t, AXHostProcess> processes;
  std::optional<AXHostCPUTicks> ticks;
  std::uint64_t uptimeNanoseconds = 0, wallMicroseconds = 0, readNanoseconds = 0;

  /// Every readable process of the effective user; nothing when
  /// `shouldStop` (asked every 32 processes) says so.
  static std::optional<AXHostSnapshot> read(const std::function<bool()>& shouldStop = {});
  static std::optional<AXHostProcess> process(std::int32_t pid);
  static std::optional<std::vector<std::string>> arguments(std::int32_t pid);
  /// The first path part in UUID form directly followed by "data".
  static std::optional<std::string> deviceUDID(const std::vector<std::string>& arguments);
};

namespace AXHostSampler {
/// The latest snapshot when it is younger than half a second, else a new one.
std::optional<AXHostSnapshot> snapshot(const std::function<bool()>& shouldStop = {});
}  // namespace AXHostSampler

namespace AXHostActivities {
using UDIDLookup = std::function<std::optional<std::string>(const AXHostProcess&)>;
/// The activity between the first and the last snapshot; `requestStart`
/// in monotonic nanoseconds.
AXHostActivity between(const AXHostSnapshot& first, const AXHostSnapshot& last, std::uint64_t requestStart,
                       const std::optional<std::string>& ownUDID, std::int32_t target, std::int64_t cpuCount,
                       const UDIDLookup& udid);
std::vector<std::string> logFields(const AXHostActivity& activity);
/// The UDID of a device's launchd_sim from its arguments, remembered by
/// pid and start time (forgotten past 255 entries).
std::optional<std::string> knownUDID(const AXHostProcess& process);
std::uint64_t monotonicNanoseconds();
}  // namespace AXHostActivities

}  // namespace QZSimulatorAX

// The stall probe: the switch (ZDX_AX_STALL_PROBE), the queue on which
// report lines are written, and the report line of a stalled translator
// request: "ax_stall_probe kind=… pid=… duration_ms=… outcome=…" followed
// by the process's counters and threads, its memory, the host's load,
// facts, memory and busy share, what watching cost, and the host activity
// seen during the wait (AXHostSampler.hpp). The watch is AXStallWatch.hpp,
// the readings AXStallReadings.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"

namespace QZControlCore {
class SerialQueue;
}

namespace QZSimulatorAX::AXStallProbe {

/// From ZDX_AX_STALL_PROBE, read once per process.
bool isEnabled();
/// Off only for "0", "false", "no", "off" in any case; unset is on.
bool isEnabled(std::optional<std::string_view> environmentValue);
/// "com.zembra.QZSimulatorAX.AXStallProbe.log".
const std::shared_ptr<QZControlCore::SerialQueue>& logQueue();

std::string describe(const AccessibilityStallObservation& observation);
std::string describe(const AXHostFacts& facts);
/// "idle", "runnable", "sleeping", "stopped", "zombie", else "status" n.
std::string statusName(std::uint32_t status);
/// "running", "stopped", "waiting", "uninterruptible", "halted", else "state" n.
std::string runState(std::int32_t state);

}  // namespace QZSimulatorAX::AXStallProbe

// What the stall diagnostics read of a target process and of the host, as
// plain values; a reading that cannot be taken is absent and never fails
// the request. Read from /proc here:
//   counters   /proc/<pid>/stat (state, major faults as page-ins, CPU
//              time, threads, start), each thread's status (context
//              switches), /proc/<pid>/io (read and write system calls)
//   threads    /proc/<pid>/task/<tid>/stat and comm, lowest tid first,
//              so the main thread leads
//   usage      /proc/<pid>/status: resident size, and anonymous plus
//              swapped memory as the footprint
//   memory     /proc/meminfo (free share, swap used) and
//              /proc/pressure/memory: "some" avg10 of 10 % or more is
//              level 2 (warn), of 40 % or more level 4 (critical)
//   host       hostname, /proc/cpuinfo, the DMI product name, MemTotal
// Process and thread states are given the numbers the status names of
// AXStallProbe.hpp expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorAX/stall/AXHostSampler.hpp"

namespace QZSimulatorAX {

struct AXThreadCPU {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t cpuNanoseconds = 0;
  std::int32_t runState = 0;
  bool operator==(const AXThreadCPU&) const = default;

  /// At most `expecting` (clamped to 0…4096) + 64 threads; empty when the
  /// process is gone.
  static std::vector<AXThreadCPU> read(std::int32_t pid, std::int64_t expecting);
};

struct AXProcessCounters {
  std::uint64_t cpuNanoseconds = 0;
  std::uint32_t contextSwitches = 0;
  /// Absent when the process's I/O counters are not readable.
  std::optional<std::uint32_t> syscalls;
  std::uint32_t pageins = 0;
  std::int32_t threads = 0, runningThreads = 0;
  std::uint64_t startMicroseconds = 0;
  std::uint32_t status = 0;
  std::vector<AXThreadCPU> threadCPU;

  /// Nothing for pid <= 0 or a process that cannot be read.
  static std::optional<AXProcessCounters> read(std::int32_t pid);
  /// 1 idle, 2 runnable, 3 sleeping, 4 stopped, 5 zombie; other letters
  /// give their character code.
  static std::uint32_t statusOf(char state);
  /// 1 running, 2 stopped, 3 waiting, 4 uninterruptible, 5 halted.
  static std::int32_t runStateOf(char state);
};

struct AXStallReading {
  std::uint64_t uptimeNanoseconds = 0;
  std::optional<AXProcessCounters> counters;
  std::optional<AXHostCPUTicks> ticks;

  /// The monotonic clock, the process's counters, the host's ticks.
  static AXStallReading read(std::int32_t pid);
};

/// Bytes.
struct AXResourceUsage {
  std::uint64_t physicalFootprint = 0, residentSize = 0;
  static std::optional<AXResourceUsage> read(std::int32_t pid);
};

struct AXStallEndReading {
  AXStallReading reading;
  std::optional<AXResourceUsage> usage;
  std::optional<double> hostLoad;
  AXMemoryState memory;

  static AXStallEndReading read(std::int32_t pid);
};

/// Bytes as whole GiB, halves away from zero.
std::int64_t roundedGigabytes(std::uint64_t bytes);

}  // namespace QZSimulatorAX

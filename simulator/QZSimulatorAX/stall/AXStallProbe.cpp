/*
 * Turns a finished stall observation into one line of key=value fields and decides from the
 * environment whether probing is on. The main describe collects the fields in a fixed order,
 * leaving out optional readings that are absent, and appends the host facts and the host
 * activity's own fields before joining everything with spaces. Text that could break this layout
 * is cleaned first, and numeric states are turned into words. The switch and the log queue are
 * each set up on first use and then shared by the whole process.
 */
#include "QZSimulatorAX/stall/AXStallProbe.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorAX/stall/AXHostSampler.hpp"

namespace QZSimulatorAX {

namespace {

// Host names and models may hold spaces, which separate the fields of the report line; "Some CPU
// 3" becomes "Some_CPU_3".
std::string oneWord(std::string text) {
  for (auto& c : text)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// Beyond whitespace this replaces the comma, bar and brackets that structure the busy_threads
// list.
std::string threadName(const std::string& name) {
  std::string out = name;
  for (auto& c : out)
    if (std::isspace(static_cast<unsigned char>(c)) || std::string_view(",|[]").find(c) != std::string_view::npos)
      c = '_';
  return out;
}

}  // namespace

// Any other text leaves the probe on, the empty string included; "FALSE" turns it off, as the
// comparison is made in lower case.
bool AXStallProbe::isEnabled(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string lower(*value);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can have.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower != "0" && lower != "false" && lower != "no" && lower != "off";
}

bool AXStallProbe::isEnabled() {
  // Kept from the first call on; changing the variable later in the same process has no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("ZDX_AX_STALL_PROBE");
    return isEnabled(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return enabled;
}

const QZControlCore::QueuePtr& AXStallProbe::logQueue() {
  static const QZControlCore::QueuePtr queue =
      QZControlCore::SerialQueue::make("com.zembra.QZSimulatorAX.AXStallProbe.log");
  return queue;
}

std::string AXStallProbe::statusName(std::uint32_t status) {
  static constexpr const char* names[] = {"idle", "runnable", "sleeping", "stopped", "zombie"};
  // The words start at 1, hence the - 1: status 2 is "runnable". Zero and numbers above 5 keep
  // their number, so 88 becomes "status88".
  if (status >= 1 && status <= 5) return names[status - 1];
  return "status" + std::to_string(status);
}

std::string AXStallProbe::runState(std::int32_t state) {
  static constexpr const char* names[] = {"running", "stopped", "waiting", "uninterruptible", "halted"};
  if (state >= 1 && state <= 5) return names[state - 1];
  return "state" + std::to_string(state);
}

std::string AXStallProbe::describe(const AXHostFacts& facts) {
  return "ax_host=" + oneWord(facts.name) + " hw_model=" + oneWord(facts.model) + " cpu=" + oneWord(facts.cpu) +
         " ncpu=" + std::to_string(facts.cpuCount) + " mem_gb=" + std::to_string(facts.memoryGigabytes);
}

std::string AXStallProbe::describe(const AccessibilityStallObservation& o) {
  // Indexed by the numeric value of the outcome, so the words must stay in the order of the enum.
  static constexpr const char* outcomes[] = {"answered", "unanswered", "cancelled"};
  std::vector<std::string> f{"kind=" + o.requestKind, "pid=" + std::to_string(o.pid),
                             "duration_ms=" + std::to_string(static_cast<std::int64_t>(o.duration * 1000)),
                             std::string("outcome=") + outcomes[static_cast<int>(o.outcome)]};
  auto add = [&](const std::string& key, std::optional<std::int64_t> v) {
    if (v) f.push_back(key + std::to_string(*v));
  };
  add("baseline_ms=", o.baselineMilliseconds);
  bool gone = false;
  // The counters are printed only when all three are present. Otherwise the line says why they are
  // missing, if that is known: a replaced process comes first, and "gone" needs an earlier probe
  // that had worked, since without one the process may just have been unreadable.
  if (o.contextSwitches && o.syscalls && o.pageins) {
    add("cpu_ms=", o.cpuMilliseconds);
    add("context_switches=", o.contextSwitches);
    add("syscalls=", o.syscalls);
    add("pageins=", o.pageins);
  } else if (o.targetReplaced) {
    f.push_back("process=replaced");
  } else if (!o.threads && o.probedBefore) {
    f.push_back("process=gone");
    gone = true;
  }
  if (!gone && o.runningThreads && o.threads) {
    add("running_threads=", o.runningThreads);
    add("threads=", o.threads);
  }
  if (o.busiestThreads) {
    std::string list;
    for (const auto& t : *o.busiestThreads) {
      // A thread's own name wins; an unnamed one is "main" if its id is the main thread's, else
      // "-". Thread 6699 named "worker" with 120 ms reads "worker|0x1a2b:120".
      std::string name = !t.name.empty()                              ? threadName(t.name)
                         : (o.mainThread && o.mainThread->id == t.id) ? "main"
                                                                      : "-";
      list += (list.empty() ? "" : ", ") + name + fmt::format("|0x{:x}:{}", t.id, t.cpuMilliseconds);
    }
    f.push_back("busy_threads=[" + list + "]");
  }
  if (o.mainThread) {
    add("main_thread_cpu_ms=", o.mainThread->cpuMilliseconds);
    add("main_thread_rank=", o.mainThread->rank);
    f.push_back("main_thread_state=" + runState(o.mainThread->runState));
  }
  // Printed as a pair or not at all, so that the two sizes can be compared in each line that has
  // them.
  if (o.footprintMegabytes && o.residentMegabytes) {
    add("footprint_mb=", o.footprintMegabytes);
    add("resident_mb=", o.residentMegabytes);
  }
  if (o.hostLoad) f.push_back(fmt::format("host_load={:.1f}", *o.hostLoad));
  f.push_back(describe(o.host));
  if (o.memory.pressure) f.push_back("memory_pressure=" + *o.memory.pressure);
  add("mem_free_pct=", o.memory.freePercent);
  add("swap_used_mb=", o.memory.swapUsedMegabytes);
  f.push_back("probe_us=" + std::to_string(o.probeMicroseconds));
  f.push_back("probe_inline_us=" + std::to_string(o.probeInlineMicroseconds));
  f.push_back("process_status=" + o.processStatus);
  add("host_busy_pct=", o.hostBusyPercent);
  f.push_back("sweep_us=" + std::to_string(o.sweepMicroseconds));
  if (o.hostActivity)
    for (auto& field : AXHostActivities::logFields(*o.hostActivity)) f.push_back(std::move(field));
  std::string line = "ax_stall_probe";
  for (const auto& field : f) line += " " + field;
  return line;
}

}  // namespace QZSimulatorAX

/*
 * Reads a process's counters, threads and memory, and the host's load, memory and fixed facts,
 * mainly from /proc. A stall's start is captured by AXStallReading, its end by AXStallEndReading,
 * which takes the same reading again and adds memory and load. Counters are raw totals, so a
 * caller needs two readings to learn what happened between them; AXThreadUse::ranked does this for
 * threads. Since processes and threads can vanish at any moment, a missing file or field yields an
 * absent value or a skipped thread, not an error.
 */
#include "QZSimulatorAX/stall/AXStallReadings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "QZControlCore/subprocess/ProcStat.hpp"

namespace QZSimulatorAX {

namespace {

std::uint64_t ticksPerSecond() {
  static const std::uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100;
  }();
  return hz;
}

/// A stat record that reaches its start time (field 22).
std::optional<QZControlCore::ProcStat> statRecord(const std::string& path) {
  auto stat = QZControlCore::readProcStat(path);
  // Field 22 lies behind all the others used here, so a record cut short before it is refused as a
  // whole.
  if (!stat || !stat->unsignedField(22)) return std::nullopt;
  return stat;
}

// Reads the leading digits and ignores what follows. errno has to be cleared first, because
// strtoull sets it on overflow but does not reset it on success.
std::optional<std::uint64_t> number(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  auto value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0) return std::nullopt;
  return value;
}

/// "Key: value …" lines of a /proc file.
std::map<std::string, std::uint64_t> keyed(const std::string& path) {
  std::map<std::string, std::uint64_t> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the first word after the colon counts: "VmRSS: 2048 kB" gives 2048. The unit is lost,
    // so callers must scale kB themselves, and lines with a text value are left out of the map.
    std::istringstream rest(line.substr(colon + 1));
    std::string word;
    if (!(rest >> word)) continue;
    if (auto n = number(word)) values[line.substr(0, colon)] = *n;
  }
  return values;
}

std::optional<std::uint64_t> lookup(const std::map<std::string, std::uint64_t>& values, const std::string& key) {
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

// A file that is missing or empty gives an empty string.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// The numbers are those AXStallProbe::statusName puts into words: 'R' is 2, "runnable". Sleep and
// uninterruptible sleep share 3. An unknown letter keeps its character code, so 'X' is 88 and
// prints as "status88".
std::uint32_t AXProcessCounters::statusOf(char state) {
  switch (state) {
    case 'I':
      return 1;
    case 'R':
      return 2;
    case 'S':
    case 'D':
      return 3;
    case 'T':
    case 't':
      return 4;
    case 'Z':
      return 5;
    default:
      return static_cast<unsigned char>(state);
  }
}

// A separate scale for threads, worded by AXStallProbe::runState. Unlike statusOf it keeps 'D'
// apart as 4 and counts idle as waiting. The value 1 is what AXProcessCounters::read counts as
// running.
std::int32_t AXProcessCounters::runStateOf(char state) {
  switch (state) {
    case 'R':
      return 1;
    case 'T':
    case 't':
      return 2;
    case 'S':
    case 'I':
      return 3;
    case 'D':
      return 4;
    case 'Z':
    case 'X':
    case 'x':
      return 5;
    default:
      return static_cast<unsigned char>(state);
  }
}

std::vector<AXThreadCPU> AXThreadCPU::read(std::int32_t pid, std::int64_t expecting) {
  std::vector<AXThreadCPU> threads;
  if (pid <= 0) return threads;
  // Leaves room for threads started since the count was taken, and bounds the work for huge
  // processes: 20 expected threads allow 84, and the ceiling is 4,160.
  auto limit = static_cast<std::size_t>(std::clamp<std::int64_t>(expecting, 0, 4096) + 64);
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  auto base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(base, ec))
    if (auto id = number(entry.path().filename().string())) ids.push_back(*id);
  // Sorted before the cut, so that two readings of a large process keep the lowest ids and can be
  // matched with each other.
  std::sort(ids.begin(), ids.end());
  if (ids.size() > limit) ids.resize(limit);
  auto hz = ticksPerSecond();
  for (auto id : ids) {
    auto dir = base + "/" + std::to_string(id);
    auto stat = statRecord(dir + "/stat");
    // A thread that ended after the listing has no record any more; the others are still returned.
    if (!stat) continue;
    auto user = stat->unsignedField(14), system = stat->unsignedField(15);
    if (!user || !system) continue;
    threads.push_back({id, firstLine(dir + "/comm"), (*user + *system) * (1'000'000'000ull / hz),
                       AXProcessCounters::runStateOf(stat->state)});
  }
  return threads;
}

// Returns nothing unless the CPU time, faults, thread count and context switches could all be
// read. Only the system calls may be missing from a returned result.
std::optional<AXProcessCounters> AXProcessCounters::read(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto dir = "/proc/" + std::to_string(pid);
  auto process = AXHostSnapshot::process(pid);
  auto stat = statRecord(dir + "/stat");
  if (!process || !stat) return std::nullopt;
  auto faults = stat->unsignedField(12), threadCount = stat->unsignedField(20);
  if (!faults || !threadCount) return std::nullopt;
  // The process's own status counts its first thread's switches only.
  std::optional<std::uint64_t> switches;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    auto statusFile = keyed(task.path().string() + "/status");
    auto voluntary = lookup(statusFile, "voluntary_ctxt_switches");
    auto involuntary = lookup(statusFile, "nonvoluntary_ctxt_switches");
    // Adds both kinds of switches over all threads. The sum stays empty, rather than 0, if no
    // thread's status could be read.
    if (voluntary && involuntary) switches = switches.value_or(0) + *voluntary + *involuntary;
  }
  if (!switches) return std::nullopt;
  AXProcessCounters counters;
  counters.cpuNanoseconds = process->cpuNanoseconds;
  // Only the low 32 bits are kept, here and for the two counters below, so later differences
  // should be taken in 32-bit unsigned arithmetic.
  counters.contextSwitches = static_cast<std::uint32_t>(*switches);
  auto io = keyed(dir + "/io");
  // Counts read and write calls only, which is what the io file offers. The kernel may refuse that
  // file, and the field then keeps its default.
  if (auto reads = lookup(io, "syscr"), writes = lookup(io, "syscw"); reads && writes)
    counters.syscalls = static_cast<std::uint32_t>(*reads + *writes);
  // Field 12 holds the major faults, those that needed a page loaded from storage.
  counters.pageins = static_cast<std::uint32_t>(*faults);
  counters.threads = static_cast<std::int32_t>(*threadCount);
  counters.startMicroseconds = process->startMicroseconds;
  counters.status = statusOf(stat->state);
  counters.threadCPU = AXThreadCPU::read(pid, counters.threads);
  counters.runningThreads = static_cast<std::int32_t>(std::count_if(
      counters.threadCPU.begin(), counters.threadCPU.end(), [](const auto& t) { return t.runState == 1; }));
  return counters;
}

// Ranks threads by CPU time between two readings. With thread 7 at 100 ms before and 130 after,
// and thread 9 new with 50, thread 9 is first with 50 and thread 7 second with 30. Without an
// earlier reading nothing is ranked, as lifetime totals would pass for recent use.
std::vector<AXThreadUse> AXThreadUse::ranked(const std::vector<AXThreadCPU>& before,
                                             const std::vector<AXThreadCPU>& after) {
  if (before.empty() || after.empty()) return {};
  std::map<std::uint64_t, std::uint64_t> earlier;
  for (const auto& thread : before) earlier.emplace(thread.id, thread.cpuNanoseconds);
  std::vector<std::uint64_t> deltas;
  for (const auto& thread : after) {
    auto found = earlier.find(thread.id);
    // A total lower than before means the id now belongs to another thread, whose whole time then
    // counts, as for a new one.
    bool usable = found != earlier.end() && found->second <= thread.cpuNanoseconds;
    deltas.push_back(usable ? thread.cpuNanoseconds - found->second : thread.cpuNanoseconds);
  }
  // Sorts positions instead of threads, so that each position still leads to both the thread and
  // its difference; ties keep the order of the later reading.
  std::vector<std::size_t> order(after.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return deltas[a] > deltas[b]; });
  std::vector<AXThreadUse> ranked;
  for (std::size_t place = 0; place < order.size(); ++place) {
    const auto& thread = after[order[place]];
    ranked.push_back({thread.id, thread.name, static_cast<std::int64_t>(deltas[order[place]] / 1'000'000),
                      thread.runState, static_cast<std::int64_t>(place + 1)});
  }
  return ranked;
}

AXStallReading AXStallReading::read(std::int32_t pid) {
  AXStallReading reading;
  reading.uptimeNanoseconds = AXHostActivities::monotonicNanoseconds();
  reading.counters = AXProcessCounters::read(pid);
  reading.ticks = AXHostCPUTicks::read();
  return reading;
}

// The first value adds swapped-out pages to the anonymous resident ones, so memory pushed to swap
// still counts; no VmSwap line counts as 0. The kernel reports kB, hence the 1024: 300,000 and
// 20,000 kB make 327,680,000 bytes.
std::optional<AXResourceUsage> AXResourceUsage::read(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto status = keyed("/proc/" + std::to_string(pid) + "/status");
  auto resident = lookup(status, "VmRSS"), anonymous = lookup(status, "RssAnon");
  if (!resident || !anonymous) return std::nullopt;
  return AXResourceUsage{(*anonymous + lookup(status, "VmSwap").value_or(0)) * 1024, *resident * 1024};
}

std::string AXMemoryState::pressureName(std::int32_t level) {
  switch (level) {
    case 1:
      return "normal";
    case 2:
      return "warn";
    case 4:
      return "critical";
    default:
      return "level" + std::to_string(level);
  }
}

AXMemoryState AXMemoryState::read() {
  AXMemoryState state;
  auto memory = keyed("/proc/meminfo");
  // The difference is floored at 0, and the shift turns kB into MB: 2,097,152 total with 1,048,576
  // free is 1,024 MB used.
  if (auto total = lookup(memory, "SwapTotal"), free = lookup(memory, "SwapFree"); total && free)
    state.swapUsedMegabytes = static_cast<std::int64_t>((*total > *free ? *total - *free : 0) >> 10);
  std::ifstream pressure("/proc/pressure/memory");
  for (std::string word; pressure >> word;) {
    // Stops at the first avg10 value, which belongs to the "some" line: the share of the last ten
    // seconds in which at least one task waited for memory. The 6 below is the length of "avg10=".
    if (word.rfind("avg10=", 0) != 0) continue;
    char* end = nullptr;
    double share = std::strtod(word.c_str() + 6, &end);
    // From 40 percent the level is critical, from 10 warn, below that normal, so "avg10=12.50" is
    // "warn". On a kernel without this file the pressure stays unset.
    if (end != word.c_str() + 6) state.pressure = pressureName(share >= 40 ? 4 : share >= 10 ? 2 : 1);
    break;
  }
  // The last condition prevents a division by zero; 4,000,000 of 16,000,000 kB available is 25.
  if (auto total = lookup(memory, "MemTotal"), available = lookup(memory, "MemAvailable"); total && available && *total)
    state.freePercent = static_cast<std::int64_t>(*available * 100 / *total);
  return state;
}

AXStallEndReading AXStallEndReading::read(std::int32_t pid) {
  AXStallEndReading end;
  end.reading = AXStallReading::read(pid);
  end.usage = AXResourceUsage::read(pid);
  double loads[3] = {};
  // The first of the three averages covers the last minute.
  if (::getloadavg(loads, 3) == 3) end.hostLoad = loads[0];
  end.memory = AXMemoryState::read();
  return end;
}

// Rounds to the nearest whole 2^30 bytes: 33,000,000,000 bytes are 30.73 and become 31.
std::int64_t roundedGigabytes(std::uint64_t bytes) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) / static_cast<double>(1ull << 30)));
}

// Gathered once and then shared. Each text starts as "unknown" and is replaced only by a value
// that is not empty; the counts fall back to 0.
const AXHostFacts& AXHostFacts::current() {
  static const AXHostFacts facts = [] {
    AXHostFacts f{"unknown", "unknown", "unknown", 0, 0};
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it was
    // cut off.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) f.name = host;
    auto product = firstLine("/sys/devices/virtual/dmi/id/product_name");
    if (!product.empty()) f.model = product;
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);)
      if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
        auto name = line.substr(line.find(':') + 1);
        // For a line with only blanks after the colon the search finds nothing, the erase empties
        // the name, and "unknown" stays.
        name.erase(0, name.find_first_not_of(" \t"));
        if (!name.empty()) f.cpu = name;
        break;
      }
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    f.cpuCount = count > 0 ? count : 0;
    if (auto total = lookup(keyed("/proc/meminfo"), "MemTotal")) f.memoryGigabytes = roundedGigabytes(*total * 1024);
    return f;
  }();
  return facts;
}

}  // namespace QZSimulatorAX

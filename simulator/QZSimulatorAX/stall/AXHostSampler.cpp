// Linux reading: /proc/<pid>/stat for parent, name, start and CPU time
// (clock ticks), /proc/<pid>/cmdline for arguments, the "cpu" line of
// /proc/stat for the host's ticks, "btime" for the boot's wall time.
#include "QZSimulatorAX/stall/AXHostSampler.hpp"

#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "QZControlCore/subprocess/ProcStat.hpp"

namespace QZSimulatorAX {

namespace {

// Folds seconds and nanoseconds into one 64-bit count, so that two instants of the same clock can
// be subtracted directly: 2 s and 5 ns become 2,000,000,005.
std::uint64_t clockNanoseconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Read from /proc/stat on the first call and kept for the life of the process. Without a readable
// btime line the value is 0, and start times built on it count from boot instead of from the
// epoch.
std::uint64_t bootWallSeconds() {
  static const std::uint64_t seconds = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key) {
      if (key == "btime" && (in >> value)) return value;
      // Drops the rest of the line, so that the next word read is again the start of a line.
      in.ignore(1 << 16, '\n');
    }
    return std::uint64_t{0};
  }();
  return seconds;
}

// Ticks per second as sysconf reports them, with 100 as the fallback, so that callers can divide
// by the result without a zero check.
std::uint64_t ticksPerSecond() {
  static const std::uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100;
  }();
  return hz;
}

// Replaces whitespace and the punctuation logFields uses as separators, so that a process name
// cannot split or close a field: "(sd-pam)" becomes "_sd-pam_".
std::string nameToken(const std::string& name) {
  std::string out = name;
  for (auto& c : out)
    if (std::isspace(static_cast<unsigned char>(c)) || std::string_view(",|[]();:#").find(c) != std::string_view::npos)
      c = '_';
  return out;
}

// Cuts off fractions: 1,999,999 ns is 1 ms. Sums are therefore built in nanoseconds and converted
// at the end where small amounts should add up.
std::int64_t ms(std::uint64_t nanoseconds) { return static_cast<std::int64_t>(nanoseconds / 1'000'000); }

// Most CPU time first. Equal times fall back to the lower pid, which keeps the order the same for
// the same input.
bool busiestFirst(const AXHostActivity::ProcessUse& a, const AXHostActivity::ProcessUse& b) {
  if (a.cpuMilliseconds != b.cpuMilliseconds) return a.cpuMilliseconds > b.cpuMilliseconds;
  return a.pid < b.pid;
}

// Works on its own copy, so the caller's list keeps its order and length. After sorting, uses
// below 1 ms sit at the end, so cutting to the count first cannot cost a larger one its place; the
// result may be shorter than the count, or empty.
std::vector<AXHostActivity::ProcessUse> topUses(std::vector<AXHostActivity::ProcessUse> uses, std::size_t count) {
  std::stable_sort(uses.begin(), uses.end(), busiestFirst);
  if (uses.size() > count) uses.resize(count);
  std::erase_if(uses, [](const auto& u) { return u.cpuMilliseconds < 1; });
  return uses;
}

}  // namespace

// Takes the first line of /proc/stat, the sum over all CPUs, and only its first four counters.
// Cutting them to 32 bits is harmless to busyShare, which works on differences.
std::optional<AXHostCPUTicks> AXHostCPUTicks::read() {
  std::ifstream in("/proc/stat");
  std::string label;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0;
  if (!(in >> label >> user >> nice >> system >> idle) || label != "cpu") return std::nullopt;
  // The kernel lists user, nice, system, idle, but the struct holds user, system, idle, nice; the
  // order here follows the struct.
  return AXHostCPUTicks{static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(system),
                        static_cast<std::uint32_t>(idle), static_cast<std::uint32_t>(nice)};
}

// Unsigned subtraction keeps each difference right when a counter wrapped once between the
// readings: from 4,294,967,290 to 10 is 16 ticks. With 30 busy and 10 idle ticks the share is 30 /
// 40 = 0.75.
std::optional<double> AXHostCPUTicks::busyShare(const AXHostCPUTicks& since) const {
  std::uint32_t busy = (user - since.user) + (system - since.system) + (nice - since.nice);
  std::uint32_t all = busy + (idle - since.idle);
  if (all == 0) return std::nullopt;
  return static_cast<double>(busy) / static_cast<double>(all);
}

// Field numbers follow the stat record: 4 is the parent, 14 and 15 are user and system time, 22 is
// the start. One missing field rejects the whole process, so a returned one has real values
// throughout.
std::optional<AXHostProcess> AXHostSnapshot::process(std::int32_t pid) {
  auto stat = QZControlCore::readProcStat(pid);
  if (!stat) return std::nullopt;
  auto ppid = stat->signedField(4);
  auto utime = stat->unsignedField(14), stime = stat->unsignedField(15), start = stat->unsignedField(22);
  if (!ppid || !utime || !stime || !start) return std::nullopt;
  AXHostProcess p;
  p.pid = pid;
  p.name = std::move(stat->name);
  p.ppid = static_cast<std::int32_t>(*ppid);
  std::uint64_t hz = ticksPerSecond();
  // Whole nanoseconds per tick times the ticks used: at 100 ticks per second, 250 ticks are 250 ×
  // 10,000,000 ns, or 2.5 s.
  p.cpuNanoseconds = (*utime + *stime) * (1'000'000'000ull / hz);
  // The record counts the start in ticks since boot. Adding the boot's wall time makes it
  // comparable with a snapshot's wallMicroseconds, which between() relies on to recognise new
  // processes.
  p.startMicroseconds = bootWallSeconds() * 1'000'000ull + *start * (1'000'000ull / hz);
  return p;
}

std::optional<AXHostSnapshot> AXHostSnapshot::read(const std::function<bool()>& shouldStop) {
  AXHostSnapshot snapshot;
  // Both clocks are taken before the walk through /proc, so the snapshot is dated by the start of
  // its read; readNanoseconds later tells how long the read took.
  snapshot.uptimeNanoseconds = clockNanoseconds(CLOCK_MONOTONIC);
  snapshot.wallMicroseconds = clockNanoseconds(CLOCK_REALTIME) / 1000;
  snapshot.ticks = AXHostCPUTicks::read();
  auto user = ::geteuid();
  std::vector<std::int32_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are passed over,
    // which also keeps stoi from seeing text it cannot convert.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat info {};
    // The directory's owner decides whether the process belongs to this user. A process that
    // exited since it was listed fails the stat call and is skipped.
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != user) continue;
    pids.push_back(std::stoi(name));
  }
  std::sort(pids.begin(), pids.end());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    // Also asked before the first process, as 0 % 32 is 0. A stop throws the partial snapshot
    // away, because missing processes would look like exited ones. An empty function never stops
    // the read.
    if (i % 32 == 0 && shouldStop && shouldStop()) return std::nullopt;
    if (auto p = process(pids[i])) snapshot.processes[p->pid] = std::move(*p);
  }
  snapshot.readNanoseconds = clockNanoseconds(CLOCK_MONOTONIC) - snapshot.uptimeNanoseconds;
  return snapshot;
}

// The kernel ends each argument with a NUL, so arguments with spaces stay whole. A process without
// a command line gives an empty list, while nothing is returned only for a bad pid or a file that
// cannot be opened.
std::optional<std::vector<std::string>> AXHostSnapshot::arguments(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Splits each argument at slashes and drops empty parts, so doubled slashes do not matter. In
// "/Devices/<UUID>/data/var" the part before "data" must match the pattern in full; it is returned
// as spelled, without a change of case.
std::optional<std::string> AXHostSnapshot::deviceUDID(const std::vector<std::string>& arguments) {
  static const std::regex uuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  for (const auto& argument : arguments) {
    std::vector<std::string> parts;
    std::istringstream in(argument);
    for (std::string part; std::getline(in, part, '/');)
      if (!part.empty()) parts.push_back(part);
    // Written as i + 1 < size because size - 1 would wrap to a huge number for an argument without
    // parts.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (parts[i + 1] == "data" && std::regex_match(parts[i], uuid)) return parts[i];
  }
  return std::nullopt;
}

// The mutex guards only the shared copy and is free during the read, so a slow walk does not block
// other callers. Two callers that both find the copy too old therefore each read, and the last to
// finish is kept. A stopped read leaves the older copy in place.
std::optional<AXHostSnapshot> AXHostSampler::snapshot(const std::function<bool()>& shouldStop) {
  static std::mutex mutex;
  static std::optional<AXHostSnapshot> latest;
  auto now = clockNanoseconds(CLOCK_MONOTONIC);
  {
    std::lock_guard lock(mutex);
    if (latest && now - latest->uptimeNanoseconds <= 499'999'999) return latest;
  }
  auto fresh = AXHostSnapshot::read(shouldStop);
  if (!fresh) return std::nullopt;
  std::lock_guard lock(mutex);
  latest = fresh;
  return fresh;
}

namespace AXHostActivities {

std::uint64_t monotonicNanoseconds() { return clockNanoseconds(CLOCK_MONOTONIC); }

// The start time is part of the key so that a reused pid does not inherit another process's
// device. A failed search is remembered too, as an empty value, which saves reading the arguments
// again. The lock is not held while they are read.
std::optional<std::string> knownUDID(const AXHostProcess& process) {
  static std::mutex mutex;
  static std::map<std::pair<std::int32_t, std::uint64_t>, std::optional<std::string>> known;
  std::pair key{process.pid, process.startMicroseconds};
  {
    std::lock_guard lock(mutex);
    if (auto found = known.find(key); found != known.end()) return found->second;
  }
  std::optional<std::string> udid;
  if (auto args = AXHostSnapshot::arguments(process.pid)) udid = AXHostSnapshot::deviceUDID(*args);
  std::lock_guard lock(mutex);
  // Empties the whole table once it holds 256 entries, before the new one goes in; forgotten
  // processes are simply looked up again.
  if (known.size() > 255) known.clear();
  known[key] = udid;
  return udid;
}

// Works from the processes alive in the last snapshot: finds each one's CPU time in the window,
// books it under its simulator or under outside, then picks the own simulator and fills in totals
// and ranked lists. Processes that ended before the last snapshot contribute nothing.
AXHostActivity between(const AXHostSnapshot& first, const AXHostSnapshot& last, std::uint64_t requestStart,
                       const std::optional<std::string>& ownUDID, std::int32_t target, std::int64_t cpuCount,
                       const UDIDLookup& udid) {
  struct Accumulator {
    std::uint64_t nanoseconds = 0;
    std::int64_t processes = 0;
    std::vector<AXHostActivity::ProcessUse> uses;
  };
  // Holds the launchd_sim found for each pid already climbed from, including "none", so that
  // siblings do not repeat the climb through their shared ancestors.
  std::map<std::int32_t, std::optional<std::int32_t>> memo;
  // Climbs from parent to parent until a launchd_sim, a remembered pid or a dead end. If 900 has
  // parent 500 and 500 is launchd_sim, the result is 500 and both pids are remembered with it.
  auto simulatorOf = [&](std::int32_t pid) -> std::optional<std::int32_t> {
    std::vector<std::int32_t> visited;
    std::optional<std::int32_t> result;
    for (std::int32_t at = pid;;) {
      // Bounds the climb should parent links form a loop, which is possible because the processes
      // were read one after another.
      if (visited.size() >= 64) break;
      if (auto m = memo.find(at); m != memo.end()) {
        result = m->second;
        break;
      }
      auto p = last.processes.find(at);
      // A parent that is not in the snapshot, such as one of another user, ends the climb without
      // a simulator.
      if (p == last.processes.end()) break;
      visited.push_back(at);
      if (p->second.name == "launchd_sim") {
        result = at;
        break;
      }
      if (p->second.ppid <= 0 || p->second.ppid == at) break;
      at = p->second.ppid;
    }
    for (auto v : visited) memo[v] = result;
    return result;
  };

  std::map<std::int32_t, Accumulator> groups;
  Accumulator outside;
  std::vector<AXHostActivity::ProcessUse> all;
  std::map<std::string, std::pair<std::int64_t, std::uint64_t>> byName;
  std::uint64_t userNanoseconds = 0;
  for (const auto& [pid, p] : last.processes) {
    // Same pid and start in both snapshots: the difference, 1,200 ms then 1,500 ms giving 300,
    // never below 0. Started since the first snapshot: all of its time. Otherwise it is older but
    // was not seen before, so its share of the window is unknown and stays empty.
    std::optional<std::uint64_t> used;
    auto before = first.processes.find(pid);
    if (before != first.processes.end() && before->second.startMicroseconds == p.startMicroseconds)
      used = p.cpuNanoseconds > before->second.cpuNanoseconds ? p.cpuNanoseconds - before->second.cpuNanoseconds : 0;
    else if (p.startMicroseconds >= first.wallMicroseconds)
      used = p.cpuNanoseconds;
    auto simulator = simulatorOf(pid);
    auto& accumulator = simulator ? groups[*simulator] : outside;
    // Counted before the check for a known CPU time, so process counts include those whose use is
    // unknown.
    ++accumulator.processes;
    if (!used) continue;
    AXHostActivity::ProcessUse use{pid, p.ppid, p.name, ms(*used)};
    accumulator.nanoseconds += *used;
    accumulator.uses.push_back(use);
    all.push_back(use);
    userNanoseconds += *used;
    // Sums per name in nanoseconds, so three processes of 0.6 ms each show up as 1 ms together
    // although each alone would round down to 0.
    auto& name = byName[p.name];
    ++name.first;
    name.second += *used;
  }

  std::map<std::int32_t, std::string> udids;
  for (const auto& [simulator, _] : groups)
    if (auto p = last.processes.find(simulator); p != last.processes.end() && udid)
      if (auto found = udid(p->second)) udids[simulator] = *found;
  // A given UDID alone decides: if no simulator has it, none is marked as own, even when a target
  // pid is known. The target's ancestry counts only when no UDID was given.
  std::optional<std::int32_t> own;
  if (ownUDID) {
    for (const auto& [simulator, id] : udids)
      if (id == *ownUDID) {
        own = simulator;
        break;
      }
  } else if (target >= 1) {
    own = simulatorOf(target);
  }

  AXHostActivity activity;
  std::uint64_t window =
      last.uptimeNanoseconds > first.uptimeNanoseconds ? last.uptimeNanoseconds - first.uptimeNanoseconds : 0;
  // Signed, because the first snapshot may precede the request: one taken at 5.0 s for a request
  // at 5.2 s gives -200.
  activity.startMilliseconds =
      (static_cast<std::int64_t>(first.uptimeNanoseconds) - static_cast<std::int64_t>(requestStart)) / 1'000'000;
  activity.windowMilliseconds = ms(window);
  activity.userCPUMilliseconds = ms(userNanoseconds);
  if (first.ticks && last.ticks)
    if (auto share = last.ticks->busyShare(*first.ticks)) {
      activity.busyPercent = static_cast<std::int64_t>(std::round(*share * 100));
      // Turns the share into CPU time over all processors: 0.5 on 8 processors over a 2,000 ms
      // window is 8,000 ms.
      if (cpuCount > 0)
        activity.busyMilliseconds = static_cast<std::int64_t>(
            std::round(*share * static_cast<double>(cpuCount) * static_cast<double>(window) / 1e6));
    }
  activity.processes = static_cast<std::int64_t>(last.processes.size());
  activity.busiest = topUses(all, 10);
  for (const auto& [name, use] : byName)
    if (ms(use.second) >= 1) activity.names.push_back({name, use.first, ms(use.second)});
  std::stable_sort(activity.names.begin(), activity.names.end(), [](const auto& a, const auto& b) {
    if (a.cpuMilliseconds != b.cpuMilliseconds) return a.cpuMilliseconds > b.cpuMilliseconds;
    return a.name < b.name;
  });
  // Cut only after sorting, so the twelve names kept are the busiest.
  if (activity.names.size() > 12) activity.names.resize(12);
  for (const auto& [simulator, accumulator] : groups) {
    AXHostActivity::Group group;
    group.launchdPID = simulator;
    if (auto u = udids.find(simulator); u != udids.end()) group.udid = u->second;
    group.cpuMilliseconds = ms(accumulator.nanoseconds);
    group.processes = accumulator.processes;
    group.busiest = topUses(accumulator.uses, 3);
    // An empty own equals no pid, so without a known simulator every group is marked as foreign.
    group.isOwn = own == simulator;
    activity.simulators.push_back(std::move(group));
  }
  std::stable_sort(activity.simulators.begin(), activity.simulators.end(), [](const auto& a, const auto& b) {
    if (a.cpuMilliseconds != b.cpuMilliseconds) return a.cpuMilliseconds > b.cpuMilliseconds;
    return a.launchdPID.value_or(0) < b.launchdPID.value_or(0);
  });
  activity.outside.cpuMilliseconds = ms(outside.nanoseconds);
  activity.outside.processes = outside.processes;
  activity.outside.busiest = topUses(outside.uses, 3);

  // Adds up the groups' rounded milliseconds, so a simulator that used less than 1 ms is neither
  // active nor part of the others' sum.
  std::int64_t active = 0, others = 0;
  bool anyOwn = false;
  for (const auto& group : activity.simulators) {
    active += group.cpuMilliseconds > 0 ? 1 : 0;
    if (group.isOwn && !anyOwn) {
      anyOwn = true;
      activity.ownSimulatorCPUMilliseconds = group.cpuMilliseconds;
    } else if (!group.isOwn) {
      others += group.cpuMilliseconds;
    }
  }
  activity.activeSimulators = active;
  // Left empty without an own simulator, since there is then nothing to tell the others from.
  if (anyOwn) activity.otherSimulatorsCPUMilliseconds = others;
  return activity;
}

std::vector<std::string> logFields(const AXHostActivity& a) {
  auto n = [](std::optional<std::int64_t> v) { return std::to_string(v.value_or(0)); };
  // A simulator reads "*500/<UDID>:1200/35(name:800)": the star marks the own one, then launchd
  // pid, device or "-", CPU milliseconds, process count and busiest processes. A group without a
  // launchd pid is the outside one and reads "host".
  auto groupText = [](const AXHostActivity::Group& g) {
    std::string text =
        g.launchdPID ? std::string(g.isOwn ? "*" : "") + std::to_string(*g.launchdPID) + "/" + g.udid.value_or("-")
                     : "host";
    text += ":" + std::to_string(g.cpuMilliseconds) + "/" + std::to_string(g.processes) + "(";
    for (std::size_t i = 0; i < g.busiest.size(); ++i)
      text += (i ? "," : "") + nameToken(g.busiest[i].name) + ":" + std::to_string(g.busiest[i].cpuMilliseconds);
    return text + ")";
  };
  std::vector<std::string> fields{"host_window_start_ms=" + n(a.startMilliseconds),
                                  "host_window_ms=" + n(a.windowMilliseconds)};
  // Values that could not be measured are left out, because n() would print them as 0 and make
  // them look measured.
  if (a.busyMilliseconds) fields.push_back("host_window_busy_ms=" + n(a.busyMilliseconds));
  if (a.busyPercent) fields.push_back("host_window_busy_pct=" + n(a.busyPercent));
  fields.push_back("user_cpu_ms=" + n(a.userCPUMilliseconds));
  fields.push_back("user_procs=" + std::to_string(a.processes));
  fields.push_back("sims=" + std::to_string(a.simulators.size()));
  fields.push_back("active_sims=" + n(a.activeSimulators));
  if (a.ownSimulatorCPUMilliseconds) {
    fields.push_back("own_sim_cpu_ms=" + n(a.ownSimulatorCPUMilliseconds));
    fields.push_back("other_sims_cpu_ms=" + n(a.otherSimulatorsCPUMilliseconds));
  }
  std::string sims;
  for (const auto& g : a.simulators) sims += (sims.empty() ? "" : "; ") + groupText(g);
  // The outside group always comes last, so the list has an entry even when no simulator runs.
  sims += (sims.empty() ? "" : "; ") + groupText(a.outside);
  fields.push_back("sim_cpu=[" + sims + "]");
  // Each entry is name|pid|parent:milliseconds; the list by name below uses
  // name#processes:milliseconds.
  std::string top;
  for (const auto& u : a.busiest)
    top += (top.empty() ? "" : "; ") + nameToken(u.name) + "|" + std::to_string(u.pid) + "|" + std::to_string(u.ppid) +
           ":" + std::to_string(u.cpuMilliseconds);
  fields.push_back("host_top=[" + top + "]");
  std::string names;
  for (const auto& u : a.names)
    names += (names.empty() ? "" : "; ") + nameToken(u.name) + "#" + std::to_string(u.processes) + ":" +
             std::to_string(u.cpuMilliseconds);
  fields.push_back("host_top_names=[" + names + "]");
  return fields;
}

}  // namespace AXHostActivities

}  // namespace QZSimulatorAX

#include "QZSimulatorAX/stall/AXStallProbe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace QZSimulatorAX {

namespace {

std::string oneWord(std::string text) {
  for (auto& c : text)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return text;
}

std::string threadName(const std::string& name) {
  std::string out = name;
  for (auto& c : out)
    if (std::isspace(static_cast<unsigned char>(c)) || std::string_view(",|[]").find(c) != std::string_view::npos)
      c = '_';
  return out;
}

std::optional<std::int64_t> statusField(std::int32_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      try {
        return std::stoll(line.substr(key.size() + 1));
      } catch (...) {
        return std::nullopt;
      }
    }
  return std::nullopt;
}

std::optional<std::int64_t> meminfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::int64_t value = 0;
  std::string unit;
  while (in >> name >> value >> unit)
    if (name == key + ":") return value;
  return std::nullopt;
}

}  // namespace

bool AXStallProbe::enabledBy(const char* value) {
  if (!value) return false;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower != "0" && lower != "false" && lower != "no" && lower != "off";
}

bool AXStallProbe::isEnabled() {
  static const bool enabled = enabledBy(std::getenv("ZDX_AX_STALL_PROBE"));
  return enabled;
}

std::string AXStallProbe::statusName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "uninterruptible";
    case 'T': case 't': return "stopped";
    case 'Z': return "zombie";
    case 'I': return "idle";
    default: return "unknown";
  }
}

AXHostFacts AXStallProbe::hostFacts() {
  static const AXHostFacts facts = [] {
    AXHostFacts f;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    f.name = host;
    f.model = "linux";
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);)
      if (line.rfind("model name", 0) == 0) {
        f.cpu = line.substr(line.find(':') + 2);
        break;
      }
    f.cpuCount = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    f.memoryGigabytes = meminfo("MemTotal").value_or(0) / (1024 * 1024);
    return f;
  }();
  return facts;
}

std::string AXStallProbe::describe(const AXHostFacts& facts) {
  return "ax_host=" + oneWord(facts.name) + " hw_model=" + oneWord(facts.model) + " cpu=" + oneWord(facts.cpu) +
         " ncpu=" + std::to_string(facts.cpuCount) + " mem_gb=" + std::to_string(facts.memoryGigabytes);
}

std::string AXStallProbe::describe(const AccessibilityStallObservation& o) {
  static constexpr const char* outcomes[] = {"answered", "unanswered", "cancelled"};
  std::vector<std::string> f{"kind=" + o.requestKind, "pid=" + std::to_string(o.pid),
                             "duration_ms=" + std::to_string(static_cast<std::int64_t>(o.duration * 1000)),
                             std::string("outcome=") + outcomes[static_cast<int>(o.outcome)]};
  auto add = [&](const std::string& key, std::optional<std::int64_t> v) {
    if (v) f.push_back(key + std::to_string(*v));
  };
  add("baseline_ms=", o.baselineMilliseconds);
  bool gone = false;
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
    f.push_back("main_thread_state=" + statusName(static_cast<char>(o.mainThread->runState)));
  }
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

AXStallReading AXStallReading::read(std::int32_t pid) {
  AXStallReading reading;
  reading.uptimeNanoseconds = AXHostActivities::monotonicNanoseconds();
  if (pid <= 0) return reading;
  if (auto p = AXHostSnapshot::process(pid)) reading.cpuMilliseconds = static_cast<std::int64_t>(p->cpuNanoseconds / 1'000'000);
  reading.threads = statusField(pid, "Threads");
  auto voluntary = statusField(pid, "voluntary_ctxt_switches");
  auto involuntary = statusField(pid, "nonvoluntary_ctxt_switches");
  if (voluntary && involuntary) reading.contextSwitches = *voluntary + *involuntary;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) reading.state = line[close + 2];
  }
  return reading;
}

struct AXStallWatch::State {
  std::int32_t pid = 0;
  std::optional<std::string> ownUDID;
  std::uint64_t start = AXHostActivities::monotonicNanoseconds();
  std::mutex mutex;
  std::condition_variable finishedSignal;
  bool finished = false;
  std::optional<AXStallReading> baseline;
  std::optional<AXHostSnapshot> firstHost;
  std::uint64_t sweepNanoseconds = 0, readNanoseconds = 0;
  std::thread checker;
};

AXStallWatch::AXStallWatch(std::int32_t pid, std::optional<std::string> ownUDID, bool observed) {
  if (!observed || !AXStallProbe::isEnabled()) return;
  state_ = std::make_shared<State>();
  state_->pid = pid;
  state_->ownUDID = std::move(ownUDID);
  state_->checker = std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    if (state->finishedSignal.wait_for(lock, std::chrono::milliseconds(250), [&] { return state->finished; })) return;
    lock.unlock();
    auto begin = AXHostActivities::monotonicNanoseconds();
    auto baseline = AXStallReading::read(state->pid);
    auto read = AXHostActivities::monotonicNanoseconds() - begin;
    auto host = AXHostSampler::snapshot([&] {
      std::lock_guard guard(state->mutex);
      return state->finished;
    });
    auto swept = AXHostActivities::monotonicNanoseconds() - begin - read;
    lock.lock();
    state->baseline = baseline;
    state->readNanoseconds = read;
    state->firstHost = std::move(host);
    state->sweepNanoseconds += swept;
  });
}

AXStallWatch::~AXStallWatch() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->finishedSignal.notify_all();
  }
  if (state_->checker.joinable()) state_->checker.join();
}

void AXStallWatch::report(const std::string& kind, AccessibilityStallOutcome outcome,
                          const std::function<void(const AccessibilityStallObservation&)>& observer,
                          const QZControlCore::LoggerPtr& logger) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->finishedSignal.notify_all();
  }
  if (state_->checker.joinable()) state_->checker.join();
  auto now = AXHostActivities::monotonicNanoseconds();
  double waited = now > state_->start ? static_cast<double>(now - state_->start) / 1e9 : 0;
  if (waited < 1 || !observer) return;
  auto end = AXStallReading::read(state_->pid);
  AccessibilityStallObservation o;
  o.requestKind = kind;
  o.pid = state_->pid;
  o.duration = waited;
  o.outcome = outcome;
  o.host = AXStallProbe::hostFacts();
  o.probedBefore = state_->baseline.has_value();
  if (state_->baseline) {
    o.baselineMilliseconds =
        static_cast<std::int64_t>((state_->baseline->uptimeNanoseconds - state_->start) / 1'000'000);
    if (state_->baseline->cpuMilliseconds && end.cpuMilliseconds)
      o.cpuMilliseconds = *end.cpuMilliseconds - *state_->baseline->cpuMilliseconds;
  }
  o.threads = end.threads;
  o.processStatus = end.state ? AXStallProbe::statusName(*end.state) : "unknown";
  std::ifstream load("/proc/loadavg");
  double one = 0;
  if (load >> one) o.hostLoad = one;
  auto total = meminfo("MemTotal"), available = meminfo("MemAvailable");
  if (total && available && *total > 0) o.memory.freePercent = *available * 100 / *total;
  auto swapTotal = meminfo("SwapTotal"), swapFree = meminfo("SwapFree");
  if (swapTotal && swapFree) o.memory.swapUsedMegabytes = (*swapTotal - *swapFree) / 1024;
  o.probeMicroseconds = static_cast<std::int64_t>(state_->readNanoseconds / 1000);
  o.sweepMicroseconds = static_cast<std::int64_t>(state_->sweepNanoseconds / 1000);
  if (state_->firstHost) {
    if (auto last = AXHostSnapshot::read()) {
      if (state_->firstHost->ticks && last->ticks)
        if (auto share = last->ticks->busyShare(*state_->firstHost->ticks))
          o.hostBusyPercent = static_cast<std::int64_t>(std::round(*share * 100));
      o.hostActivity = AXHostActivities::between(*state_->firstHost, *last, state_->start, state_->ownUDID,
                                                 state_->pid, o.host.cpuCount, AXHostActivities::knownUDID);
    }
  }
  observer(o);
  if (logger) {
    auto line = AXStallProbe::describe(o);
    std::thread([logger, line] { logger->log(line); }).detach();
  }
}

}  // namespace QZSimulatorAX

/*
 * Gathers evidence about one slow request through a chain of delayed jobs: start() queues the
 * baseline, the baseline queues the first sweep, and a sweep queues its successor. Results meet in
 * fields guarded by mutex_, while the slow reads run with it released. finished_ is the stop
 * signal, so each job tests it before reading and again before storing.
 */
#include "QZSimulatorAX/stall/AXStallWatch.hpp"

#include <map>

#include "QZControlCore/runtime/SerialQueue.hpp"

namespace QZSimulatorAX {

namespace {

std::uint64_t since(std::uint64_t earlier, std::uint64_t later) { return later > earlier ? later - earlier : 0; }

// The static map is shared by the closures made here, so equal labels land on one serial queue.
// The label is kept as a bare pointer and must outlive the closure, as a string literal does.
AXStallWatch::Schedule on(const char* label) {
  return [label](double seconds, std::function<void()> work) {
    static std::mutex mutex;
    static std::map<std::string, QZControlCore::QueuePtr> queues;
    QZControlCore::QueuePtr queue;
    {
      std::lock_guard lock(mutex);
      auto& slot = queues[label];
      if (!slot) slot = QZControlCore::SerialQueue::make(label);
      queue = slot;
    }
    queue->asyncAfter(seconds, std::move(work));
  };
}

}  // namespace

AXStallWatch::Environment AXStallWatch::Environment::standard() {
  Environment environment;
  environment.read = [](std::int32_t pid) { return AXStallReading::read(pid); };
  environment.now = [] { return AXHostActivities::monotonicNanoseconds(); };
  environment.schedule = on("com.zembra.QZSimulatorAX.AXStallWatch");
  environment.sweep = [](const std::function<bool()>& shouldStop) { return AXHostSampler::snapshot(shouldStop); };
  environment.udid = AXHostActivities::knownUDID;
  environment.cpuCount = AXHostFacts::current().cpuCount;
  environment.scheduleSweep = on("com.zembra.QZSimulatorAX.AXStallWatch.sweep");
  return environment;
}

AXStallWatch::AXStallWatch(std::int32_t pid, std::optional<std::string> ownUDID, Environment environment)
    : pid_(pid),
      ownUDID_(std::move(ownUDID)),
      environment_(std::move(environment)),
      requestStart_(environment_.now()) {}

void AXStallWatch::start() {
  environment_.schedule(0.25, [weak = weak_from_this()] {
    if (auto watch = weak.lock()) watch->takeBaseline();
  });
}

bool AXStallWatch::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void AXStallWatch::takeBaseline() {
  if (finished()) return;
  auto t0 = environment_.now();
  auto reading = environment_.read(pid_);
  auto t1 = environment_.now();
  {
    std::lock_guard lock(mutex_);
    // finish() may have run during the unlocked read; its findings are already out, so the chain
    // ends here.
    if (finished_) return;
    baseline_ = std::move(reading);
    readNanoseconds_ = since(t0, t1);
  }
  environment_.scheduleSweep(0.0, [weak = weak_from_this()] {
    if (auto watch = weak.lock()) watch->takeSweep();
  });
}

void AXStallWatch::takeSweep() {
  std::optional<AXHostSnapshot> first;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    first = firstSweep_;
  }
  auto before = environment_.now();
  // Called without mutex_ held, because the stop test locks it through finished() and std::mutex
  // is not recursive.
  auto snapshot = environment_.sweep([this] { return finished(); });
  std::optional<AXHostActivity> activity;
  if (snapshot && first)
    activity = AXHostActivities::between(*first, *snapshot, requestStart_, ownUDID_, pid_, environment_.cpuCount,
                                         environment_.udid);
  auto after = environment_.now();
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !snapshot) return;
    // The first sweep stays the reference for later ones, so ten sweeps yield at most nine
    // activities, each spanning from the first sweep and replacing the one before. A missing
    // snapshot has already ended the chain above.
    if (!firstSweep_)
      firstSweep_ = std::move(snapshot);
    else
      activity_ = std::move(activity);
    ++sweeps_;
    sweepNanoseconds_ += since(before, after);
    again = sweeps_ < maximumSweeps;
  }
  if (again)
    environment_.scheduleSweep(1.0, [weak = weak_from_this()] {
      if (auto watch = weak.lock()) watch->takeSweep();
    });
}

AXStallWatch::Findings AXStallWatch::finish() {
  // Read before locking, so waiting for a job to release mutex_ does not lengthen the reported
  // wait.
  auto t = environment_.now();
  std::lock_guard lock(mutex_);
  finished_ = true;
  return {requestStart_,    static_cast<double>(since(requestStart_, t)) / 1e9, baseline_, readNanoseconds_, activity_,
          sweepNanoseconds_};
}

}  // namespace QZSimulatorAX

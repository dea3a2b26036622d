// One watchdog thread holds the requests by deadline and answers the ones
// whose time runs out; a deadline moved later is filed again.
#include "plaxon-sim/Pending.hpp"

#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "platform/DeviceSpawn.hpp"

namespace PlaxonSim {
namespace {

// Set for the scope of a RunningOnThisThread, whose shared_ptr keeps the target alive; outside
// such a scope it is null, and the Waiting functions do nothing or hand back empty values.
thread_local Pending* threadPending = nullptr;

}  // namespace

class Watchdog {
 public:
  static Watchdog& shared() {
    // Never deleted, because the detached thread goes on using the lock and the map while static
    // objects are destroyed at exit.
    static auto* watchdog = new Watchdog;  // runs for the life of the process
    return *watchdog;
  }

  void add(const std::shared_ptr<Pending>& pending) {
    std::lock_guard guard(lock_);
    // Compared before the insert. Only a new earliest deadline has to wake the thread: if it
    // sleeps until second 10, a request due at 12 is found later anyway, but one due at 5 would be
    // answered late without the notify.
    bool earliest = byDeadline_.empty() || pending->deadline() < byDeadline_.begin()->first;
    byDeadline_.emplace(pending->deadline(), pending);
    if (earliest) changed_.notify_one();
  }

 private:
  Watchdog() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      if (byDeadline_.empty()) {
        changed_.wait(guard);
        continue;
      }
      // A copy, since the wait releases the lock and the map may change meanwhile; after every
      // wake the loop looks at the front again.
      auto next = byDeadline_.begin()->first;
      if (Pending::Clock::now() < next) {
        changed_.wait_until(guard, next);
        continue;
      }
      // The map holds weak pointers, so a finished request can be freed early; its entry stays
      // until its old deadline and is dropped here.
      auto weak = byDeadline_.begin()->second;
      byDeadline_.erase(byDeadline_.begin());
      auto pending = weak.lock();
      if (!pending || pending->done()) continue;
      // extend() moves the deadline in the request but not in this map, so an entry may come due
      // too early. A request with 10 s that was given 5 more surfaces at 10 and is filed again for
      // 15.
      if (auto deadline = pending->deadline(); deadline > Pending::Clock::now()) {
        byDeadline_.emplace(deadline, pending);
        continue;
      }
      // expire() can wait a second for the gate and runs a callback, so it must not hold up add()
      // on other threads.
      guard.unlock();
      pending->expire();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::multimap<Pending::Clock::time_point, std::weak_ptr<Pending>> byDeadline_;
};

Pending::Pending(RequestId id, std::string device, Clock::duration limit)
    : id_(id), device_(std::move(device)), limit_(limit), deadline_(Clock::now() + limit) {}

bool Pending::claim() {
  std::lock_guard guard(lock_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void Pending::waitingFor(std::string what) {
  std::lock_guard guard(lock_);
  waitingFor_ = std::move(what);
}

void Pending::extend(Clock::duration more) {
  std::lock_guard guard(lock_);
  // The watchdog is not told; it sees the new deadline when the old one comes due.
  deadline_ += more;
  extended_ += more;
}

Pending::Clock::time_point Pending::deadline() const {
  std::lock_guard guard(lock_);
  return deadline_;
}

std::string Pending::overdueText() const {
  std::lock_guard guard(lock_);
  // Counts the granted extra time too: a limit of 10 s extended by 2.5 reads "12.5 s".
  auto seconds = std::chrono::duration<double>(limit_ + extended_).count();
  auto who = device_.empty() ? std::string("the simulator platform") : "simulator " + device_;
  return fmt::format("{} did not answer within {:g} s: waited for {}", who, seconds, waitingFor_);
}

std::function<void()> Pending::markDone() {
  doneChanged_.notify_all();
  // The exchange empties the callback, so when both expire() and finished() get here, the second
  // finds nothing to run.
  return std::exchange(onDone_, nullptr);
}

void Pending::onDone(std::function<void()> done) {
  std::lock_guard guard(lock_);
  onDone_ = std::move(done);
}

void Pending::finished() {
  std::function<void()> done;
  {
    std::lock_guard guard(lock_);
    finished_ = true;
    done = markDone();
  }
  // Run after the lock is released, since the callback may call methods that take the same lock.
  if (done) done();
}

bool Pending::done() const {
  std::lock_guard guard(lock_);
  return finished_ || expired_;
}

void Pending::waitDone() {
  std::unique_lock guard(lock_);
  doneChanged_.wait(guard, [&] { return finished_ || expired_; });
}

void Pending::watch() { Watchdog::shared().add(shared_from_this()); }

void Pending::expire() {
  // The answer is the failure's from here on: claimed before the stop wakes
  // the operation, whose own answer (its cancellation) is then dropped.
  bool answers = claim();
  // Nothing further is handed to the device; a step on its way ends first
  // (a second at most: a device that takes no more input holds up no answer).
  stop_.request_stop();
  std::unique_lock step(gate_, std::defer_lock);
  // Once taken, the gate stays held until this function returns, so a step waiting for it in
  // Waiting::inTime begins after the failure is written and then finds its request cancelled.
  [[maybe_unused]] bool taken = step.try_lock_for(std::chrono::seconds(1));
  if (answers) {
    auto text = overdueText();
    Wire::log("request " + id_.text() + ": " + text);
    Wire::fail(id_, text);
  }
  std::function<void()> done;
  {
    std::lock_guard guard(lock_);
    expired_ = true;
    done = markDone();
  }
  if (done) done();
}

RunningOnThisThread::RunningOnThisThread(std::shared_ptr<Pending> pending)
    : pending_(std::move(pending)),
      limit_(std::make_unique<simplat::RequesterLimit>([pending = pending_] { return pending->deadline(); },
                                                       pending_->cancellation())) {
  threadPending = pending_.get();
  Wire::answerOnThisThread(pending_.get());
}

// finished() comes last: it wakes waiters and runs the callback, and by then this thread no longer
// refers to the request.
RunningOnThisThread::~RunningOnThisThread() {
  limit_.reset();
  threadPending = nullptr;
  Wire::answerOnThisThread(nullptr);
  pending_->finished();
}

namespace Waiting {

void on(std::string what) {
  if (threadPending) threadPending->waitingFor(std::move(what));
}

void extend(double seconds) {
  if (threadPending && seconds > 0)
    threadPending->extend(std::chrono::duration_cast<Pending::Clock::duration>(std::chrono::duration<double>(seconds)));
}

std::stop_token cancellation() { return threadPending ? threadPending->cancellation() : std::stop_token(); }

QZControlCore::TimedMutex* gate() { return threadPending ? &threadPending->gate() : nullptr; }

std::shared_ptr<Pending> request() { return threadPending ? threadPending->shared_from_this() : nullptr; }

void checkInTime() { QZControlCore::checkCancellation(cancellation()); }

void inTime(const std::function<void()>& step) {
  std::unique_lock<QZControlCore::TimedMutex> hold;
  // The gate is taken before the time check. expire() stops the token first and then tries the
  // gate, so a step that passed the check holds the gate expire() waits for, and a later one sees
  // the stop.
  if (auto* held = gate()) hold = std::unique_lock(*held);
  checkInTime();
  step();
}

}  // namespace Waiting
}  // namespace PlaxonSim

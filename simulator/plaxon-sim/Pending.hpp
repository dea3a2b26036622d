// Pending: the answer a request owes, written once. Every request gets a
// time limit; when it passes first, the request is answered with an error
// that names its device and what the operation was waiting for, and the
// operation's own late reply is dropped. Operations say what they wait for
// (Waiting::on) and add the time they take on purpose (Waiting::extend),
// such as a long press or a touch path's delays.
//
// A request answered as out of time has no effect afterwards: its answer
// is claimed and its cancellation stopped first, so the operation, woken by
// the stop, cannot answer in its place, nothing it has not yet handed to
// the device is handed over, and a step being handed over (under its gate)
// is let finish before the failure is written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "QZControlCore/runtime/TimedMutex.hpp"
#include "plaxon-sim/Wire.hpp"

namespace simplat {
class RequesterLimit;
}

namespace PlaxonSim {

class Pending : public Wire::AnswerClaim, public std::enable_shared_from_this<Pending> {
 public:
  using Clock = std::chrono::steady_clock;
  /// `device` is the UDID the request names ("" for none).
  Pending(RequestId id, std::string device, Clock::duration limit);

  RequestId id() const { return id_; }
  const std::string& device() const { return device_; }
  /// True once, for whoever answers first.
  bool claim() override;
  void waitingFor(std::string what);
  void extend(Clock::duration more);
  Clock::time_point deadline() const;
  /// The failure the request gets when its time runs out.
  std::string overdueText() const;
  /// The operation returned (answered or not).
  void finished();
  /// Until the operation returned or its time ran out.
  void waitDone();
  bool done() const;

  /// Starts watching the deadline (once the request has started).
  void watch();
  /// Stopped when the request's time runs out.
  std::stop_token cancellation() const { return stop_.get_token(); }
  /// Held while a step of the request's input is handed to the device.
  QZControlCore::TimedMutex& gate() { return gate_; }
  /// Called once, when the operation returned or its time ran out.
  void onDone(std::function<void()> done);

 private:
  void expire();
  /// With lock_ held; the callback to run once the lock is released.
  std::function<void()> markDone();
  friend class Watchdog;

  const RequestId id_;
  const std::string device_;
  const Clock::duration limit_;
  mutable std::mutex lock_;
  std::condition_variable doneChanged_;
  Clock::time_point deadline_;
  Clock::duration extended_{};
  std::string waitingFor_ = "the operation to start";
  bool claimed_ = false;
  bool finished_ = false;
  bool expired_ = false;
  std::function<void()> onDone_;
  std::stop_source stop_;
  QZControlCore::TimedMutex gate_;
};

/// The request the calling thread runs, for the duration of the scope; a
/// program it asks the device to start carries the request's limit.
class RunningOnThisThread {
 public:
  explicit RunningOnThisThread(std::shared_ptr<Pending> pending);
  ~RunningOnThisThread();
  RunningOnThisThread(const RunningOnThisThread&) = delete;
  RunningOnThisThread& operator=(const RunningOnThisThread&) = delete;

 private:
  std::shared_ptr<Pending> pending_;
  std::unique_ptr<simplat::RequesterLimit> limit_;
};

namespace Waiting {
/// What the request on this thread waits for now ("its orientation").
void on(std::string what);
/// More time for the request on this thread (a press it holds on purpose).
void extend(double seconds);
/// The cancellation of the request on this thread (never stopped without one).
std::stop_token cancellation();
/// The gate of the request on this thread, or null.
QZControlCore::TimedMutex* gate();
/// The request on this thread, or null.
std::shared_ptr<Pending> request();
/// Throws QZControlCore::CancellationError once the request on this thread
/// is out of time.
void checkInTime();
/// Runs the step under the request's gate, only while it is in time: a
/// request answered as out of time has its step done before the answer, or
/// not at all (CancellationError).
void inTime(const std::function<void()>& step);
}  // namespace Waiting

}  // namespace PlaxonSim

/*
 * Turns a timeout into a check against the steady clock and uses it to bound repeated evaluations
 * on a queue. The calling thread does the waiting while the condition runs on the queue. A stop
 * request cuts a sleep short but does not interrupt an evaluation already submitted.
 */
#include "QZControlCore/runtime/PollDeadline.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/runtime/Timeout.hpp"

namespace QZControlCore {

using Clock = std::chrono::steady_clock;

std::function<void()> PollDeadline::start() const {
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  // Captures a copy, so the check may outlive the deadline object.
  return [end, deadline = *this] {
    if (Clock::now() >= end) throw PollTimeoutError(deadline);
  };
}

PollTimeoutError::PollTimeoutError(PollDeadline deadline)
    : ControlCoreError("Timed out after " + formatSeconds(deadline.timeout) + " seconds waiting for " +
                       deadline.waitingFor),
      deadline_(std::move(deadline)) {}

void sleepFor(double seconds, std::stop_token cancel) {
  checkCancellation(cancel);
  if (!(seconds > 0)) return;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The predicate stays false, so a spurious wake-up does not end the wait; only the end time or a
  // stop request does.
  wake.wait_until(lock, cancel, end, [] { return false; });
  checkCancellation(cancel);
}

void pollUntilTrue(const QueuePtr& queue, double interval, std::optional<PollDeadline> deadline,
                   std::function<bool()> condition, std::stop_token cancel) {
  std::function<void()> check;
  if (deadline) check = deadline->start();
  checkCancellation(cancel);
  for (;;) {
    if (queue->perform(condition)) return;
    // The sleep is not shortened to fit the deadline: with timeout 1 and interval 0.4, false
    // results near 0, 0.4 and 0.8 lead to one more evaluation near 1.2 before the error.
    if (check) check();
    sleepFor(interval, cancel);
    checkCancellation(cancel);
  }
}

}  // namespace QZControlCore

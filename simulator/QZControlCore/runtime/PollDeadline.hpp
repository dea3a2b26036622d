// Deadlines with a text naming what is awaited, the error of a passed
// deadline, and polling a condition on a queue until it holds.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"

namespace QZControlCore {

struct PollDeadline {
  double timeout;          ///< seconds from the moment the deadline is started
  std::string waitingFor;  ///< phrased to follow "waiting for"

  PollDeadline(double timeout, std::string waitingFor) : timeout(timeout), waitingFor(std::move(waitingFor)) {}

  /// Reads the monotonic clock now; the returned check throws
  /// PollTimeoutError once the current time is at or after now + timeout.
  std::function<void()> start() const;
};

/// "Timed out after <timeout> seconds waiting for <waitingFor>".
class PollTimeoutError : public ControlCoreError {
 public:
  explicit PollTimeoutError(PollDeadline deadline);
  const PollDeadline& deadline() const { return deadline_; }

 private:
  PollDeadline deadline_;
};

/// Evaluates `condition` on `queue`, one evaluation at a time, every
/// `interval` seconds until it returns true. Throws the condition's own
/// exception, PollTimeoutError after a false evaluation past the deadline, or
/// CancellationError when `cancel` is stopped. The condition always runs at
/// least once.
void pollUntilTrue(const QueuePtr& queue, double interval, std::optional<PollDeadline> deadline,
                   std::function<bool()> condition, std::stop_token cancel = {});

}  // namespace QZControlCore

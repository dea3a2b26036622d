// The handle of a started process. An ExitBroadcast carries two one-shot
// events: `reaped` (the pid may already belong to another process) and
// `exited` (the status is published, after the output readers finished).
// Signals are sent only while the child has not been reaped.
#pragma once

#include <sys/types.h>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/io/DescriptorReader.hpp"
#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/subprocess/TerminationStatus.hpp"

namespace QZControlCore {

class ExitBroadcast {
 public:
  ExitBroadcast()
      : exited(std::make_shared<AsyncEvent<TerminationStatus>>()), reaped(std::make_shared<AsyncEvent<void>>()) {}

  /// Happens when the exit is published; never failed.
  const AsyncEventPtr<TerminationStatus> exited;
  /// Happens as soon as the child has been reaped, always before `exited`.
  const AsyncEventPtr<void> reaped;

  /// Waits for the published status; throws CancellationError when `cancel` stops.
  TerminationStatus status(std::stop_token cancel = {}) const { return exited->wait(cancel); }
  /// As status(), but nothing when `within` seconds pass first.
  std::optional<TerminationStatus> status(std::optional<double> within, std::stop_token cancel = {}) const;
  /// Waits up to `within` seconds (forever without a limit); not cancellable.
  std::optional<TerminationStatus> statusIgnoringCancellation(std::optional<double> within) const;
  /// The published status, or nothing yet.
  std::optional<TerminationStatus> current() const;
};

/// A started process. Copies share the broadcast.
struct RunningSubprocess {
  pid_t processIdentifier;
  std::shared_ptr<ExitBroadcast> exit;
  LoggerPtr logger;

  /// How long terminate() waits for the exit after SIGKILL.
  static constexpr double killWaitLimit = 10.0;

  TerminationStatus terminationStatus(std::stop_token cancel = {}) const { return exit->status(cancel); }
  std::optional<TerminationStatus> terminationStatus(double within, std::stop_token cancel = {}) const {
    return exit->status(within, cancel);
  }
  std::optional<TerminationStatus> observedTerminationStatus() const { return exit->current(); }
  /// Sends `signal` unless the child has been reaped or its exit is known.
  void sendSignal(int signal) const;
  /// Sends `signal`, waits up to `gracePeriod` seconds, then sends SIGKILL
  /// (logging it) and waits up to killWaitLimit seconds. Returns the status,
  /// or nothing when even SIGKILL did not lead to a published exit. Not
  /// cancellable; returns at once with the status when already ended.
  std::optional<TerminationStatus> terminate(int signal, double gracePeriod) const;
};

/// The result of a wait for a child: its raw wait status, or the errno of
/// the wait call that failed.
using WaitResult = std::expected<int, int>;

/// What a launcher hands back for a started process.
struct LaunchedProcess {
  pid_t processIdentifier;
  /// Called exactly once, by the exit watch. It must call `done` once (from
  /// any thread) after the child has ended and has been reaped, with the raw
  /// wait status or with the errno of a failed wait. It must not block.
  std::function<void(std::function<void(WaitResult)> done)> exitStatLoc;
};

/// Starts the exit watch of a launch: waits for the exit, makes `reaped`
/// happen, waits up to 4.0 seconds for each reader in turn (stopping one that
/// has not finished), logs the ending and publishes it on `exited`.
void startExitWatch(const LaunchedProcess& launched, std::shared_ptr<ExitBroadcast> broadcast,
                    std::vector<ReaderPtr> readers, LoggerPtr logger, std::string processName);

}  // namespace QZControlCore

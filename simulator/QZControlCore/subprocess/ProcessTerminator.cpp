/*
 * Signals a pid and, as the options ask, checks for it beforehand, waits for it to vanish and
 * falls back to SIGKILL. ProcessTerminator::terminate runs these steps in order and throws on
 * failure. The wait polls the fetcher on the work queue and turns a timeout into false, which
 * leaves the next move to terminate. The fallback is a second terminator with the same options, so
 * it repeats the check and the wait.
 */
#include "QZControlCore/subprocess/ProcessTerminator.hpp"

#include <signal.h>

#include <cerrno>
#include <stdexcept>

#include "QZControlCore/runtime/PollDeadline.hpp"

namespace QZControlCore {

ProcessTerminatorError ProcessTerminatorError::processDoesNotExist(std::int32_t pid) {
  return {Kind::processDoesNotExist, "Could not find that process " + std::to_string(pid) + " exists"};
}
ProcessTerminatorError ProcessTerminatorError::killFailed(std::int32_t pid, const std::string& message) {
  return {Kind::killFailed, "Failed to kill " + std::to_string(pid) + ": '" + message + "'"};
}
ProcessTerminatorError ProcessTerminatorError::processDidNotDisappear(std::int32_t pid, std::string processInfo) {
  ProcessTerminatorError error(Kind::processDidNotDisappear,
                               "Timed out waiting for " + std::to_string(pid) + " to disappear from the process table");
  error.processInfo_ = std::move(processInfo);
  return error;
}
ProcessTerminatorError ProcessTerminatorError::sigkillAfterFailedKill(std::int32_t pid, int signo, const std::string&) {
  return {Kind::sigkillAfterFailedKill,
          "Attempted to SIGKILL " + std::to_string(pid) + " after failed kill with signo " + std::to_string(signo)};
}

ProcessTerminator::ProcessTerminator(Configuration configuration, std::shared_ptr<ProcessFetcher> processFetcher,
                                     QueuePtr workQueue, LoggerPtr logger)
    : configuration_(configuration),
      fetcher_(std::move(processFetcher)),
      workQueue_(std::move(workQueue)),
      logger_(std::move(logger)) {
  // Signal 0 must be refused because kill() would merely test for the process and report success.
  if (configuration_.signo < 1 || configuration_.signo > 31) throw std::invalid_argument("signo must lie in 1 to 31");
}

void ProcessTerminator::terminate(std::int32_t pid, std::stop_token cancel) const {
  auto log = [this](const std::string& line) { logDebug(logger_, line); };
  const auto& options = configuration_.options;
  if (options.contains(Options::checkProcessExistsBeforeSignal) && !fetcher_->processInfo(pid)) {
    throw ProcessTerminatorError::processDoesNotExist(pid);
  }
  log("Killing " + std::to_string(pid));
  if (::kill(pid, configuration_.signo) != 0) throw ProcessTerminatorError::killFailed(pid, systemErrorText(errno));
  // Without this flag success means only that the signal was sent, and the back-off flag has no
  // effect since nothing is waited for.
  if (!options.contains(Options::checkDeathAfterSignal)) {
    log("Killed " + std::to_string(pid));
    return;
  }
  log("Waiting on " + std::to_string(pid) + " to disappear from the process table");
  if (waitForProcessIdentifierToDie(pid, cancel)) {
    log("Process " + std::to_string(pid) + " terminated");
    return;
  }
  // The signal test ends the recursion: the second terminator already uses SIGKILL, so its timeout
  // reaches the throw at the end. SIGTERM with the default timeout can thus wait 20 + 20 seconds.
  if (configuration_.signo != SIGKILL && options.contains(Options::backoffToSIGKILL)) {
    log("Backing off kill of " + std::to_string(pid) + " to SIGKILL");
    ProcessTerminator second({SIGKILL, options}, fetcher_, workQueue_, logger_);
    try {
      second.terminate(pid, cancel);
    } catch (const ControlCoreError& error) {
      // Cancellation is passed on as it is, so callers can tell it from a failed kill.
      if (dynamic_cast<const CancellationError*>(&error)) throw;
      throw ProcessTerminatorError::sigkillAfterFailedKill(pid, configuration_.signo, error.description());
    }
    return;
  }
  auto info = fetcher_->processInfo(pid);
  throw ProcessTerminatorError::processDidNotDisappear(pid, info ? info->description() : "No Process Info");
}

bool ProcessTerminator::waitForProcessIdentifierToDie(std::int32_t pid, std::stop_token cancel) const {
  try {
    pollUntilTrue(
        workQueue_, 0.1,
        PollDeadline(configuration_.disappearanceTimeout,
                     "process " + std::to_string(pid) + " to be removed from the process table"),
        [this, pid] { return !fetcher_->processInfo(pid).has_value(); }, cancel);
    return true;
  } catch (const PollTimeoutError&) {
    // Only a timeout becomes false; cancellation and other errors leave through the exception.
    return false;
  }
}

}  // namespace QZControlCore

// Exit watch: a chain of callbacks (exit -> reaped -> readers -> published),
// so no thread is parked per child.
#include "QZControlCore/subprocess/RunningSubprocess.hpp"

#include <signal.h>

#include "QZControlCore/runtime/Reactor.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

// A passed deadline is signalled by throwing a type local to this function, so it cannot be
// mistaken for an error of the wait itself, which goes on to the caller.
std::optional<TerminationStatus> ExitBroadcast::status(std::optional<double> within, std::stop_token cancel) const {
  if (!within) return status(cancel);
  struct DeadlinePassed {};
  try {
    return withTimeout(
        *within, [] { return DeadlinePassed{}; }, [this](std::stop_token token) { return exited->wait(token); },
        cancel);
  } catch (const DeadlinePassed&) {
    return std::nullopt;
  }
}

std::optional<TerminationStatus> ExitBroadcast::statusIgnoringCancellation(std::optional<double> within) const {
  if (!within) return exited->waitIgnoringCancellation();
  return exited->waitIgnoringCancellation(*within);
}

std::optional<TerminationStatus> ExitBroadcast::current() const {
  auto result = exited->result();
  // The first test covers an event without a result so far, the second a result that holds no
  // status.
  if (!result || !*result) return std::nullopt;
  return **result;
}

void RunningSubprocess::sendSignal(int signal) const {
  // After reaping, the kernel may give the pid to another process, which a late signal would hit.
  // The reaped event comes before the published exit, so it also covers the time spent on the
  // readers.
  if (exit->reaped->hasHappened() || exit->exited->hasHappened()) return;
  ::kill(processIdentifier, signal);
}

// Both waits ignore cancellation, so a cancelled caller still sees the child through to SIGKILL.
// Nothing is returned if even killWaitLimit passes without a published exit.
std::optional<TerminationStatus> RunningSubprocess::terminate(int signal, double gracePeriod) const {
  sendSignal(signal);
  if (auto status = exit->statusIgnoringCancellation(gracePeriod)) return status;
  if (logger) {
    logger->log("Process " + std::to_string(processIdentifier) + " didn't exit after wait for " +
                formatSeconds(gracePeriod) + " seconds for sending signal " + std::to_string(signal) +
                ", sending SIGKILL now.");
  }
  sendSignal(SIGKILL);
  auto status = exit->statusIgnoringCancellation(killWaitLimit);
  if (!status && logger) {
    logger->error()->log("Process " + std::to_string(processIdentifier) + " did not exit within " +
                         formatSeconds(killWaitLimit) + " seconds of SIGKILL");
  }
  return status;
}

namespace {

// One child's watch, owned only by its pending callbacks: first the exit callback, then that of
// the reader being awaited.
struct ExitWatch : std::enable_shared_from_this<ExitWatch> {
  std::shared_ptr<ExitBroadcast> broadcast;
  std::vector<ReaderPtr> readers;
  LoggerPtr logger;
  pid_t pid;
  std::string name;
  WaitResult result;

  void exitedWith(WaitResult waited) {
    result = waited;
    // Announced before the readers are awaited, because the pid is already free while they may
    // still take seconds.
    broadcast->reaped->happen();
    awaitReader(0);
  }

  // Takes the readers one after another: with two, the calls run with index 0, 1 and 2, and the
  // last one publishes.
  void awaitReader(std::size_t index) {
    if (index >= readers.size()) return publish();
    auto reader = readers[index];
    // A grandchild that inherited the pipe can hold it open after the child's exit, so the reader
    // might never see the end. After 4 seconds it is told to stop; the limit starts anew for each
    // reader.
    auto timer = Reactor::shared().addTimer(4.0, [reader] { reader->stop(); });
    reader->outcomeEvent()->whenResolved([self = shared_from_this(), index, timer](const auto&) {
      Reactor::shared().cancelTimer(timer);
      self->awaitReader(index + 1);
    });
  }

  void publish() {
    // A failed wait also becomes a status, so those waiting for the exit are released in that case
    // too.
    TerminationStatus status =
        result ? TerminationStatus::fromStatLoc(*result) : TerminationStatus::waitFailed(result.error());
    std::string prefix = "Process " + std::to_string(pid) + " (" + name + ") ";
    switch (status.kind()) {
      case TerminationStatus::Kind::exited:
        logDebug(logger, prefix + "exited with code " + std::to_string(status.exitCode()));
        break;
      case TerminationStatus::Kind::signalled:
        logDebug(logger, prefix + "exited with signal " + std::to_string(status.signal()));
        break;
      case TerminationStatus::Kind::waitFailed:
        if (logger) logger->error()->log(prefix + "ended but its exit status is unknown: " + status.description());
        break;
    }
    // Comes last, so whoever wakes on it finds the readers' outcomes resolved.
    broadcast->exited->happen(status);
  }
};

}  // namespace

void startExitWatch(const LaunchedProcess& launched, std::shared_ptr<ExitBroadcast> broadcast,
                    std::vector<ReaderPtr> readers, LoggerPtr logger, std::string processName) {
  auto watch = std::make_shared<ExitWatch>();
  watch->broadcast = std::move(broadcast);
  watch->readers = std::move(readers);
  watch->logger = std::move(logger);
  watch->pid = launched.processIdentifier;
  watch->name = std::move(processName);
  // Handed over only when the fields are set, since the callback reads them; its captured pointer
  // keeps the watch alive until the exit.
  launched.exitStatLoc([watch](WaitResult waited) { watch->exitedWith(waited); });
}

}  // namespace QZControlCore

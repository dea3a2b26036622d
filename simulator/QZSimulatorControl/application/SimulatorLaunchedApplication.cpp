/*
 * Turns a process id into a handle that notices the process's end, drains its outputs and can kill
 * it. The factory functions build the handle and then arm a pidfd watch; when that fires, the
 * notifier queue marks the exit, finishes the outputs and sets off one event, on which both
 * waitForTermination and terminate block. Two flags under lock_ tell an exit of the process's own
 * from a kill through the handle, which waiters see as a cancellation.
 */
#include "QZSimulatorControl/application/SimulatorLaunchedApplication.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "QZControlCore/runtime/Reactor.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

SimulatorLaunchedApplication::SimulatorLaunchedApplication(QZControlCore::ApplicationLaunchConfiguration configuration,
                                                           std::int32_t processIdentifier,
                                                           QZControlCore::ProcessTerminator terminator)
    : configuration_(std::move(configuration)),
      processIdentifier_(processIdentifier),
      terminator_(std::move(terminator)) {}

std::shared_ptr<SimulatorLaunchedApplication> SimulatorLaunchedApplication::make(
    const std::shared_ptr<Simulator>& simulator, QZControlCore::ApplicationLaunchConfiguration configuration,
    std::vector<std::shared_ptr<QZControlCore::FileBackedOutput>> outputs, std::int32_t processIdentifier) {
  QZControlCore::ProcessTerminator terminator(QZControlCore::ProcessTerminator::Configuration::defaultConfiguration(),
                                              std::make_shared<QZControlCore::ProcessFetcher>(),
                                              simplat::Dispatch::mainQueue(), simulator->logger());
  return make(std::move(configuration), std::move(outputs), processIdentifier, std::move(terminator));
}

std::shared_ptr<SimulatorLaunchedApplication> SimulatorLaunchedApplication::make(
    QZControlCore::ApplicationLaunchConfiguration configuration,
    std::vector<std::shared_ptr<QZControlCore::FileBackedOutput>> outputs, std::int32_t processIdentifier,
    QZControlCore::ProcessTerminator terminator) {
  auto handle = std::make_shared<SimulatorLaunchedApplication>(std::move(configuration), processIdentifier,
                                                               std::move(terminator));
  // Must follow make_shared: weak_from_this yields an empty pointer until a shared_ptr owns the
  // object, and the exit would then never be marked.
  handle->armExitSource(std::move(outputs));
  return handle;
}

void SimulatorLaunchedApplication::armExitSource(
    std::vector<std::shared_ptr<QZControlCore::FileBackedOutput>> outputs) {
  notifierQueue_ = QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.application_termination_notifier");
  // After the exit: drain and finish every output in order, then the end.
  auto finished = [weak = weak_from_this(), outputs = std::move(outputs), event = terminationFinished_] {
    // The handle is held weakly, the outputs and the event strongly, so draining still completes
    // after the handle is gone. The event comes last so that woken waiters find the exit marked
    // and the outputs finished.
    if (auto self = weak.lock()) self->markExited();
    for (const auto& output : outputs) output->finish();
    event->happen();
  };
  // A pidfd becomes readable when its process ends, and unlike waitpid this also works for a
  // process that is not our child.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, processIdentifier_, 0));
  if (pidfd < 0) {
    notifierQueue_->async(finished);  // already gone
    return;
  }
  QZControlCore::Reactor::shared().watch(pidfd, QZControlCore::Reactor::Interest::readable,
                                         [queue = notifierQueue_, finished] { queue->async(finished); });
  ::close(pidfd);
}

void SimulatorLaunchedApplication::markExited() {
  std::lock_guard guard(lock_);
  exited_ = true;
}

void SimulatorLaunchedApplication::waitForTermination(std::stop_token cancel) {
  QZControlCore::checkCancellation(cancel);
  terminationFinished_->wait(cancel);
  QZControlCore::checkCancellation(cancel);
  // Read after the event, since a kill may be requested while this call is waiting.
  std::lock_guard guard(lock_);
  if (explicitlyTerminated_) throw QZControlCore::CancellationError();
}

void SimulatorLaunchedApplication::terminate() {
  bool already = false;
  {
    std::lock_guard guard(lock_);
    already = exited_ || explicitlyTerminated_;
    // Claimed before the kill, so that a concurrent second call just waits and a waiter woken
    // before terminate returns already sees the cancellation. The lock is released before the kill
    // because markExited needs it.
    if (!already) explicitlyTerminated_ = true;
  }
  if (already) {
    terminationFinished_->waitIgnoringCancellation();
    return;
  }
  try {
    terminator_.terminate(processIdentifier_);
  } catch (const QZControlCore::ProcessTerminatorError& error) {
    // It exited on its own before the signal: nothing was killed, so it
    // counts as having terminated by itself once the exit watch fires.
    std::lock_guard guard(lock_);
    explicitlyTerminated_ = false;
    // Other failures reach the caller with the flag cleared, so terminate can be tried again. For
    // a vanished process the guard ends with this handler and the wait below runs unlocked.
    if (error.kind() != QZControlCore::ProcessTerminatorError::Kind::processDoesNotExist) throw;
  } catch (...) {
    std::lock_guard guard(lock_);
    explicitlyTerminated_ = false;
    throw;
  }
  terminationFinished_->waitIgnoringCancellation();
}

std::string SimulatorLaunchedApplication::description() const {
  std::lock_guard guard(lock_);
  return "Application Operation " + configuration_.description() + " | pid " + std::to_string(processIdentifier_) +
         " | Exited " + (exited_ ? "true" : "false");
}

}  // namespace QZSimulatorControl

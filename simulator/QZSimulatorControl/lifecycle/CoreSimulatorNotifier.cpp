/*
 * Turns CoreSimulator's callbacks into calls that block. A completion handler or notification
 * block signals a shared AsyncEvent, and the calling thread sleeps on that event until it
 * succeeds, fails or is cancelled. For leaving a state, a small waiter object stands between the
 * things that can end the wait (a notification, a stop request, a deadline) and lets the first of
 * them win, which also removes the notification handler.
 */
#include "QZSimulatorControl/lifecycle/CoreSimulatorNotifier.hpp"

#include <mutex>
#include <optional>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using QZControlCore::AsyncEvent;
using QZControlCore::CancellationError;
using QZControlCore::TargetState;

void throwPlatformError(const simplat::PlatformError& error) {
  throw CoreSimulatorError(error.domain, error.code, error.localizedDescription);
}

void awaitCoreSimulatorCompletion(const std::function<void(CoreSimulatorCallback)>& body, std::stop_token cancel) {
  // The callback holds its own reference to the event, so a completion that arrives after a
  // cancelled wait has returned still has a live object to signal.
  auto event = std::make_shared<AsyncEvent<void>>();
  body([event](std::shared_ptr<simplat::PlatformError> error) {
    if (error) {
      event->fail(CoreSimulatorError(error->domain, error->code, error->localizedDescription));
    } else {
      event->happen();
    }
  });
  event->wait(cancel);
}

CoreSimulatorNotifier::CoreSimulatorNotifier(std::shared_ptr<simplat::SimDeviceNotifier> notifier,
                                             QZControlCore::QueuePtr queue, std::function<void(const Payload&)> block) {
  if (!notifier) return;
  handle_ = notifier->registerNotificationHandlerOnQueue(
      std::move(queue), [block = std::move(block)](const simplat::NotificationPayload& payload) { block(payload); });
  // Set only after the registration, so a non-null notifier_ means that handle_ is valid;
  // terminate() relies on this.
  notifier_ = std::move(notifier);
}

std::shared_ptr<CoreSimulatorNotifier> CoreSimulatorNotifier::forDevice(const simplat::SimDevice& device,
                                                                        QZControlCore::QueuePtr queue,
                                                                        std::function<void(const Payload&)> block) {
  return std::make_shared<CoreSimulatorNotifier>(device.notificationManager(), std::move(queue), std::move(block));
}

void CoreSimulatorNotifier::terminate() {
  if (!notifier_) return;
  simplat::ErrorPtr ignored;
  notifier_->unregisterNotificationHandler(handle_, &ignored);
}

namespace {

/// One wait: parked, attached, finished exactly once.
class StateChangeWaiter {
 public:
  // Refuses to wait when finish() came first. The event is failed here because finish() had no
  // continuation to signal at that point.
  bool park(std::shared_ptr<AsyncEvent<void>> continuation) {
    std::unique_lock guard(lock_);
    if (finished_) {
      guard.unlock();
      continuation->fail(CancellationError());
      return false;
    }
    continuation_ = std::move(continuation);
    return true;
  }
  // A notification can end the wait before forDevice() has returned its notifier. finish() then
  // found nothing to unregister, so the late notifier is terminated here instead of being stored.
  void attach(std::shared_ptr<CoreSimulatorNotifier> notifier) {
    std::unique_lock guard(lock_);
    if (!finished_) {
      notifier_ = std::move(notifier);
      return;
    }
    guard.unlock();
    notifier->terminate();
  }
  // Both members are moved out under the lock and used after its release, so neither the
  // unregistration nor the wake-up runs with lock_ held.
  void finish(std::optional<CancellationError> error) {
    std::shared_ptr<AsyncEvent<void>> continuation;
    std::shared_ptr<CoreSimulatorNotifier> notifier;
    {
      std::lock_guard guard(lock_);
      if (finished_) return;
      finished_ = true;
      continuation = std::move(continuation_);
      notifier = std::move(notifier_);
    }
    if (notifier) notifier->terminate();
    if (!continuation) return;
    if (error) {
      continuation->fail(*error);
    } else {
      continuation->happen();
    }
  }

 private:
  std::mutex lock_;
  std::shared_ptr<AsyncEvent<void>> continuation_;
  std::shared_ptr<CoreSimulatorNotifier> notifier_;
  bool finished_ = false;
};

}  // namespace

void CoreSimulatorNotifier::resolveLeavesState(TargetState state, const std::shared_ptr<simplat::SimDevice>& device,
                                               std::stop_token cancel,
                                               std::optional<QZControlCore::PollDeadline> deadline) {
  auto waiter = std::make_shared<StateChangeWaiter>();
  // Must precede park(): if cancel is already stopped, the callback runs inside this constructor,
  // park() then returns false and no handler is registered.
  std::stop_callback onCancel(cancel, [waiter] { waiter->finish(CancellationError()); });
  auto continuation = std::make_shared<AsyncEvent<void>>();
  if (waiter->park(continuation)) {
    auto queue = QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.resolve_state");
    auto notifier = forDevice(*device, queue, [waiter, state](const Payload& payload) {
      auto kind = payload.find("notification");
      auto value = payload.find("new_state");
      if (kind == payload.end() || value == payload.end()) return;
      auto word = std::any_cast<std::string>(&kind->second);
      auto number = std::any_cast<std::uint64_t>(&value->second);
      if (!word || *word != "device_state" || !number) return;
      auto announced = QZControlCore::targetState(*number);
      // With state booted, an announced booted keeps waiting while an announced shutdown ends the
      // wait; a number that maps to no known state also counts as having left.
      if (!announced || *announced != state) waiter->finish(std::nullopt);
    });
    waiter->attach(notifier);
  }
  if (!deadline) {
    // The token is not needed here, because a stop reaches the event through onCancel, which also
    // unregisters the handler.
    continuation->waitIgnoringCancellation();
    return;
  }
  if (!continuation->waitIgnoringCancellation(deadline->timeout)) {
    waiter->finish(CancellationError());
    throw QZControlCore::PollTimeoutError(*deadline);
  }
}

}  // namespace QZSimulatorControl

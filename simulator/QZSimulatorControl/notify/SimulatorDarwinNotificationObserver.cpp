/*
 * Delivers a simulator's Darwin notifications as a stream of changes, and reads a notification's
 * state word on request. Subscribing registers callbacks with CoreSimulator, blocks until the
 * registration succeeds or fails, and returns the stream with functions to end it and to read its
 * failure. One shared, locked object settles the races between registration, consumer and device,
 * so that whichever order they come in, a registration made is undone once the subscription ends.
 * A device that leaves the booted state ends the stream with an error.
 */
#include "QZSimulatorControl/notify/SimulatorDarwinNotificationObserver.hpp"

#include <condition_variable>
#include <mutex>

#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorControl {

using QZControlCore::TargetState;

SimulatorNotificationObservationError SimulatorNotificationObservationError::unsupported() {
  return {Kind::unsupported, "CoreSimulator does not support Darwin notification observation"};
}
SimulatorNotificationObservationError SimulatorNotificationObservationError::notBooted() {
  return {Kind::notBooted, "The simulator must be booted to observe Darwin notifications"};
}
SimulatorNotificationObservationError SimulatorNotificationObservationError::missingToken() {
  return {Kind::missingToken, "CoreSimulator returned no notification registration token"};
}
// missingToken takes the default branch and is reported as a general failure.
SimulatorFailureKind SimulatorNotificationObservationError::failureKind() const {
  switch (kind_) {
    case Kind::unsupported:
      return SimulatorFailureKind::unsupported("Darwin notification observation");
    case Kind::notBooted:
      return SimulatorFailureKind::notReady();
    default:
      return SimulatorFailureKind::failed();
  }
}

namespace {

/// One subscription's state, shared by the subscribing task, the device's
/// callbacks and the consumer. Callbacks, unregistration and stream writes
/// happen outside the lock.
class Observation {
 public:
  // The values carry no data, only the fact that something changed; several notifications before
  // the consumer's next read collapse into one.
  std::shared_ptr<LatestValueStream<std::monostate>> changes = std::make_shared<LatestValueStream<std::monostate>>();

  /// False (and nothing parked) when the subscription already ended.
  bool park() {
    std::lock_guard guard(lock_);
    if (cancelled_) return false;
    ready_ = Ready::parked;
    return true;
  }

  // Called with either an unregister function or an error. It may come after finish(), when the
  // subscriber has already gone.
  void registered(std::function<void()> unregister, std::exception_ptr error) {
    bool undoNow = false;
    {
      std::lock_guard guard(lock_);
      // If finish() has already moved ready_ on to failed, its outcome stands and a late success
      // does not overwrite it.
      if (ready_ == Ready::parked) {
        ready_ = error ? Ready::failed : Ready::succeeded;
        readyError_ = error;
      }
      if (!error) {
        // The subscription ended while the registration was under way, so finish() had nothing to
        // unregister. The function is run below instead of stored, or the observer would stay
        // registered.
        if (cancelled_)
          undoNow = true;
        else
          unregister_ = unregister;
      }
      changed_.notify_all();
    }
    if (error) changes->finish(error);
    if (undoNow && unregister) unregister();
  }

  // The first call decides the outcome and later ones return at cancelled_, so the unregister
  // function runs at most once. A subscriber still waiting for registration is released too.
  void finish(std::exception_ptr error) {
    std::function<void()> unregister;
    {
      std::lock_guard guard(lock_);
      if (cancelled_) return;
      cancelled_ = true;
      terminalError_ = error;
      unregister = std::move(unregister_);
      unregister_ = nullptr;
      if (ready_ == Ready::parked) {
        ready_ = Ready::failed;
        // A subscriber waiting in awaitRegistration() must get an exception even when the end
        // carries no error, hence the CancellationError.
        readyError_ = error ? error : std::make_exception_ptr(QZControlCore::CancellationError());
      }
      changed_.notify_all();
    }
    if (unregister) unregister();
    changes->finish(error);
  }

  /// Waits for the registration's outcome; a stopped wait ends the
  /// observation and throws CancellationError.
  void awaitRegistration(std::stop_token cancel) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, cancel, [&] { return ready_ != Ready::parked; });
    // Still parked means that the wait ended through the stop token, not through an outcome.
    if (ready_ == Ready::parked) {
      // finish() takes the same non-recursive mutex, so it must be released first. If registered()
      // gets in between, it stores the unregister function and finish() runs it.
      guard.unlock();
      finish(nullptr);
      throw QZControlCore::CancellationError();
    }
    if (readyError_) std::rethrow_exception(readyError_);
  }

  // Null while the stream is live and after an end without error. A failed registration is not
  // recorded here; awaitRegistration() throws it.
  std::exception_ptr failure() {
    std::lock_guard guard(lock_);
    return terminalError_;
  }

 private:
  enum class Ready { none, parked, succeeded, failed };
  std::mutex lock_;
  std::condition_variable_any changed_;
  Ready ready_ = Ready::none;
  std::exception_ptr readyError_;
  std::function<void()> unregister_;
  bool cancelled_ = false;
  std::exception_ptr terminalError_;
};

std::exception_ptr platformError(const simplat::ErrorPtr& error) {
  try {
    // Throwing and catching reuses the conversion to this module's error type and yields it as an
    // exception_ptr, which the callbacks can pass on.
    throwPlatformError(error);
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

namespace SimulatorDarwinNotificationObserver {

SimulatorDarwinNotificationSubscription subscribe(const std::function<void(const Registration&)>& registration,
                                                  std::stop_token cancel) {
  auto observation = std::make_shared<Observation>();
  // Cancelling the stream leads to finish(), which unregisters. The reference is weak because the
  // observation owns the stream and the stream owns this handler; a strong one would form a cycle
  // that keeps both alive.
  observation->changes->onTermination([weak = std::weak_ptr(observation)] {
    if (auto alive = weak.lock()) alive->finish(nullptr);
  });
  if (!observation->park()) throw QZControlCore::CancellationError();
  std::weak_ptr<Observation> weak = observation;
  // The yield and fail callbacks hold weak references, so they do nothing once the observation is
  // gone. The registered callback holds a strong one: if a cancelled subscriber has already left,
  // the late completion still finds cancelled_ set and undoes the registration.
  registration(Registration{[weak] {
                              if (auto alive = weak.lock()) alive->changes->yield(std::monostate{});
                            },
                            [observation](std::function<void()> unregister, std::exception_ptr error) {
                              observation->registered(std::move(unregister), error);
                            },
                            [weak](std::exception_ptr error) {
                              if (auto alive = weak.lock()) alive->finish(error);
                            }});
  observation->awaitRegistration(cancel);
  // The returned functions keep the observation alive, and with it the weak callbacks, for as long
  // as the caller holds them.
  return {observation->changes, [observation] { observation->finish(nullptr); },
          [observation] { return observation->failure(); }};
}

SimulatorDarwinNotificationSubscription subscribe(const Simulator& simulator, const std::string& name,
                                                  std::stop_token cancel) {
  auto device = simulator.device();
  // Checked before the device is touched, so a CoreSimulator without this method gives the
  // unsupported error instead of a failed call.
  if (!simplat::Registry::shared()->respondsTo("SimDevice",
                                               "-observeDarwinNotification:onQueue:handler:completionHandler:"))
    throw SimulatorNotificationObservationError::unsupported();
  if (targetStateOf(device->state()) != TargetState::booted) throw SimulatorNotificationObservationError::notBooted();
  auto queue = QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.settings");
  return subscribe(
      [device, queue, name](const Registration& registration) {
        auto notifier = device->notificationManager();
        // Registered before the Darwin observer so that a shutdown during registration is seen
        // too: fail() then releases the waiting subscriber with notBooted.
        auto handlerID = notifier->registerNotificationHandlerOnQueue(
            queue, [fail = registration.fail](const simplat::NotificationPayload& payload) {
              auto kind = payload.find("notification");
              if (kind == payload.end()) return;
              auto text = std::any_cast<std::string>(&kind->second);
              if (!text || *text != "device_state") return;
              auto state = payload.find("new_state");
              if (state == payload.end()) return;
              auto number = std::any_cast<std::uint64_t>(&state->second);
              if (!number) return;
              // Any announced state but booted ends the subscription, shutting down included; a
              // repeated booted is ignored.
              if (targetStateOf(*number) != TargetState::booted)
                fail(std::make_exception_ptr(SimulatorNotificationObservationError::notBooted()));
            });
        auto removeHandler = [notifier, handlerID] { notifier->unregisterNotificationHandler(handlerID, nullptr); };
        device->observeDarwinNotification(
            name, queue, registration.yield,
            [registered = registration.registered, removeHandler](
                std::shared_ptr<simplat::DarwinNotificationToken> token, simplat::ErrorPtr error) {
              // On both failure paths the state handler is removed here, because registered() gets
              // no unregister function that could do it later.
              if (error) {
                if (token) token->invalidate();
                removeHandler();
                return registered(nullptr, platformError(error));
              }
              if (!token) {
                removeHandler();
                return registered(nullptr,
                                  std::make_exception_ptr(SimulatorNotificationObservationError::missingToken()));
              }
              // The token and the state handler are released together by one function, which also
              // keeps the token alive until then.
              registered(
                  [token, removeHandler] {
                    token->invalidate();
                    removeHandler();
                  },
                  nullptr);
            });
      },
      cancel);
}

// A one-off read that needs no subscription. It does not test for the booted state itself; a
// failed read is thrown as the platform's error.
std::uint64_t state(const Simulator& simulator, const std::string& name) {
  if (!simplat::Registry::shared()->respondsTo("SimDevice", "-darwinNotificationGetState:name:error:"))
    throw SimulatorNotificationObservationError::unsupported();
  std::uint64_t word = 0;
  simplat::ErrorPtr error;
  if (!simulator.device()->darwinNotificationGetState(name, &word, &error)) throwPlatformError(error);
  return word;
}

}  // namespace SimulatorDarwinNotificationObserver

}  // namespace QZSimulatorControl

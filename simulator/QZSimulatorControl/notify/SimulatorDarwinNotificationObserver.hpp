// Darwin notifications of a booted simulator as streams: subscribe() turns
// the posts of one name into change signals (a buffer of one, so bursts
// coalesce) until the subscription is cancelled, its consumer goes away, or
// the simulator leaves the booted state; values() turns a subscription and
// a reader into a stream of values that starts with the current one;
// state() reads a name's 64-bit state word. Every device method is checked
// to be answered first. A subscription ends exactly once and undoes both
// registrations (the notification token and the device-state handler).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "QZSimulatorControl/notify/LatestValueStream.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorNotificationObservationError : public SimulatorControlError, public SimulatorFailureClassifying {
 public:
  enum class Kind { unsupported, notBooted, missingToken };
  static SimulatorNotificationObservationError unsupported();
  static SimulatorNotificationObservationError notBooted();
  static SimulatorNotificationObservationError missingToken();
  Kind kind() const { return kind_; }
  SimulatorFailureKind failureKind() const override;

 private:
  SimulatorNotificationObservationError(Kind kind, std::string text)
      : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct SimulatorDarwinNotificationSubscription {
  std::shared_ptr<LatestValueStream<std::monostate>> changes;
  /// Ends the subscription; idempotent.
  std::function<void()> cancel;
  /// The error that ended the subscription, if any.
  std::function<std::exception_ptr()> failure;
};

namespace SimulatorDarwinNotificationObserver {

/// What a registration is given: `yield` signals a change, `registered`
/// reports the registration's outcome once (an unregister operation, or an
/// error), `fail` ends the subscription later with an error.
struct Registration {
  std::function<void()> yield;
  std::function<void(std::function<void()> unregister, std::exception_ptr error)> registered;
  std::function<void(std::exception_ptr error)> fail;
};

/// Subscribes to `name` inside the simulator. Throws unsupported,
/// notBooted, CoreSimulator's registration error, missingToken, or a
/// CancellationError when `cancel` stops the wait.
SimulatorDarwinNotificationSubscription subscribe(const Simulator& simulator, const std::string& name,
                                                  std::stop_token cancel = {});
/// The general form: `registration` is called once and must call
/// `registered` exactly once.
SimulatorDarwinNotificationSubscription subscribe(const std::function<void(const Registration&)>& registration,
                                                  std::stop_token cancel = {});
/// The 64-bit state word of `name`.
std::uint64_t state(const Simulator& simulator, const std::string& name);

/// Values read with `read(true)` first, then `read(false)` after every
/// change, on a thread of its own. The stream ends normally with the
/// changes, or with the subscription's failure (preferred) or the error that
/// stopped the reading; cancelling it cancels the subscription.
template <class T>
std::shared_ptr<LatestValueStream<T>> values(SimulatorDarwinNotificationSubscription subscription,
                                             std::function<T(bool first)> read) {
  auto output = std::make_shared<LatestValueStream<T>>();
  auto stop = std::make_shared<std::stop_source>();
  output->onTermination([stop, cancel = subscription.cancel] {
    stop->request_stop();
    cancel();
  });
  std::thread([output, stop, subscription, read = std::move(read)] {
    auto token = stop->get_token();
    auto checkedRead = [&](bool first) {
      auto check = [&] {
        if (token.stop_requested()) throw QZControlCore::CancellationError();
        if (auto failure = subscription.failure()) std::rethrow_exception(failure);
      };
      check();
      auto value = read(first);
      check();
      return value;
    };
    try {
      output->yield(checkedRead(true));
      while (subscription.changes->next(token)) output->yield(checkedRead(false));
      output->finish();
    } catch (...) {
      if (token.stop_requested()) return output->finish();
      auto failure = subscription.failure();
      output->finish(failure ? failure : std::current_exception());
    }
  }).detach();
  return output;
}

}  // namespace SimulatorDarwinNotificationObserver

}  // namespace QZSimulatorControl

// SimulatorXPCChannel: one XPC connection to a service inside a simulator
// with the serial queue on which all of its callbacks run: an event stream,
// one-way sends, requests with a reply callback or a deadline, the general
// first-answer-wins wait, a send barrier and its lifecycle (suspended →
// active → invalidated). Owners cancel explicitly.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "platform/XPC.hpp"

namespace QZSimulatorControl {

struct SimulatorXPCEvent {
  enum class Kind { message, interrupted, invalidated };
  Kind kind;
  simplat::XPCObjectPtr object;  ///< the message (message only)
};

class SimulatorXPCError : public SimulatorControlError {
 public:
  enum class Kind { peerUnavailable, timedOut, invalidated };
  static SimulatorXPCError peerUnavailable(const std::string& reason) { return {Kind::peerUnavailable, reason}; }
  static SimulatorXPCError timedOut() { return {Kind::timedOut, "no reply before the deadline"}; }
  static SimulatorXPCError invalidated() { return {Kind::invalidated, "the connection has been invalidated"}; }
  Kind kind() const { return kind_; }
  bool operator==(const SimulatorXPCError& other) const {
    return kind_ == other.kind_ && description() == other.description();
  }

 private:
  SimulatorXPCError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// A one-shot answer whose first resolution wins.
template <class T>
struct FirstAnswer {
  QZControlCore::AsyncEvent<T> outcome;
};

class SimulatorXPCChannel : public std::enable_shared_from_this<SimulatorXPCChannel> {
 public:
  enum class Lifecycle { suspended, active, invalidated };
  using Reply = std::expected<simplat::XPCObjectPtr, SimulatorXPCError>;

  /// Over a suspended connection object; its target queue becomes `queue`.
  static std::shared_ptr<SimulatorXPCChannel> make(simplat::XPCObjectPtr connection, QZControlCore::QueuePtr queue);

  /// Only the first activation installs its callback and resumes.
  void activate(std::function<void(const SimulatorXPCEvent&)> events);
  /// Throws SimulatorXPCError::invalidated once the channel is invalidated.
  void send(const simplat::XPCObjectPtr& message);
  /// The callback runs once, on the channel's queue.
  void request(const simplat::XPCObjectPtr& message, std::function<void(Reply)> reply);
  /// Waits for the reply, the peer's error, the deadline (seconds) or cancellation.
  simplat::XPCObjectPtr request(const simplat::XPCObjectPtr& message, double timeout, std::stop_token cancel = {});

  /// Calls `start`, which resolves the answer later from any thread; the
  /// deadline fails it with timedOut. Throws CancellationError when
  /// `cancel` is stopped before or while waiting.
  template <class T>
  T firstAnswer(double timeout, const std::function<void(std::shared_ptr<FirstAnswer<T>>)>& start,
                std::stop_token cancel = {}) {
    auto answer = std::make_shared<FirstAnswer<T>>();
    if (cancel.stop_requested()) throw QZControlCore::CancellationError();
    start(answer);
    queue_->asyncAfter(timeout, [answer] { answer->outcome.fail(SimulatorXPCError::timedOut()); });
    return answer->outcome.wait(cancel);
  }

  /// Returns once everything sent before has been handed to the system.
  void sendBarrier();
  void cancel();

  Lifecycle lifecycle() const;
  const QZControlCore::QueuePtr& queue() const { return queue_; }
  /// The underlying connection (the CoreDevice session acknowledges on it).
  const std::shared_ptr<simplat::XPCConnection>& connection() const { return connection_; }

 private:
  SimulatorXPCChannel(std::shared_ptr<simplat::XPCConnection> connection, QZControlCore::QueuePtr queue)
      : connection_(std::move(connection)), queue_(std::move(queue)) {}
  void invalidate();

  std::shared_ptr<simplat::XPCConnection> connection_;
  QZControlCore::QueuePtr queue_;
  mutable std::mutex lock_;
  Lifecycle lifecycle_ = Lifecycle::suspended;
};

}  // namespace QZSimulatorControl

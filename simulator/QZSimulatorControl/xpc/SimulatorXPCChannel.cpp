// Handlers hold the channel weakly and the owner's callbacks strongly, so a
// pending handler never keeps a channel alive.
#include "QZSimulatorControl/xpc/SimulatorXPCChannel.hpp"

namespace QZSimulatorControl {

using simplat::XPCObjectPtr;
using simplat::XPCType;

// The constructor is private, which rules out make_shared. The queue is copied into the channel
// first and only then moved into the connection, so both use the same one.
std::shared_ptr<SimulatorXPCChannel> SimulatorXPCChannel::make(XPCObjectPtr connection, QZControlCore::QueuePtr queue) {
  auto channel = std::shared_ptr<SimulatorXPCChannel>(new SimulatorXPCChannel(connection->connection(), queue));
  channel->connection_->setTargetQueue(std::move(queue));
  return channel;
}

void SimulatorXPCChannel::invalidate() {
  std::lock_guard guard(lock_);
  lifecycle_ = Lifecycle::invalidated;
}

SimulatorXPCChannel::Lifecycle SimulatorXPCChannel::lifecycle() const {
  std::lock_guard guard(lock_);
  return lifecycle_;
}

void SimulatorXPCChannel::activate(std::function<void(const SimulatorXPCEvent&)> events) {
  {
    // The lock covers only the state change. It must be free before the handler is installed and
    // the connection resumed, because the handler calls invalidate, which takes the same
    // non-recursive mutex.
    std::lock_guard guard(lock_);
    if (lifecycle_ != Lifecycle::suspended) return;
    lifecycle_ = Lifecycle::active;
  }
  std::weak_ptr<SimulatorXPCChannel> weak = weak_from_this();
  connection_->setEventHandler([weak, events = std::move(events)](XPCObjectPtr event) {
    if (event->type() == XPCType::error) {
      // An interruption leaves the lifecycle active, so later sends are still accepted. Any other
      // error is treated as final.
      if (event == simplat::xpcErrorConnectionInterrupted()) return events({SimulatorXPCEvent::Kind::interrupted, {}});
      // The state changes before the owner is told, so lifecycle() already reads invalidated
      // inside the owner's callback.
      if (auto channel = weak.lock()) channel->invalidate();
      return events({SimulatorXPCEvent::Kind::invalidated, {}});
    }
    events({SimulatorXPCEvent::Kind::message, event});
  });
  connection_->resume();
}

void SimulatorXPCChannel::send(const XPCObjectPtr& message) {
  if (lifecycle() == Lifecycle::invalidated) throw SimulatorXPCError::invalidated();
  connection_->sendMessage(message);
}

void SimulatorXPCChannel::request(const XPCObjectPtr& message, std::function<void(Reply)> reply) {
  std::weak_ptr<SimulatorXPCChannel> weak = weak_from_this();
  connection_->sendMessageWithReply(message, queue_, [weak, reply = std::move(reply)](XPCObjectPtr answer) {
    if (answer->type() != XPCType::error) return reply(answer);
    // Only an invalid connection ends the channel; after other errors it stays usable. In both
    // cases the caller receives peerUnavailable with the error's description, or a fixed text if
    // there is none.
    if (answer == simplat::xpcErrorConnectionInvalid()) {
      if (auto channel = weak.lock()) channel->invalidate();
    }
    auto description = answer->get(simplat::xpcErrorKeyDescription);
    auto text = description && description->stringBytes() ? *description->stringBytes() : "unknown XPC error";
    reply(std::unexpected(SimulatorXPCError::peerUnavailable(text)));
  });
}

// Turns the callback form into a blocking call through firstAnswer. The reply callback shares
// ownership of the answer, so a reply that comes after the deadline or a cancellation still has a
// valid object to resolve, and the earlier outcome stands.
XPCObjectPtr SimulatorXPCChannel::request(const XPCObjectPtr& message, double timeout, std::stop_token cancel) {
  return firstAnswer<XPCObjectPtr>(
      timeout,
      [this, message](std::shared_ptr<FirstAnswer<XPCObjectPtr>> answer) {
        request(message, [answer](Reply reply) {
          if (reply) {
            answer->outcome.happen(*reply);
          } else {
            answer->outcome.fail(reply.error());
          }
        });
      },
      cancel);
}

void SimulatorXPCChannel::sendBarrier() {
  auto done = std::make_shared<QZControlCore::AsyncEvent<void>>();
  connection_->sendBarrier([done] { done->happen(); });
  // The wait has no stop token, so it lasts until the barrier runs.
  done->waitIgnoringCancellation();
}

void SimulatorXPCChannel::cancel() {
  // A connection that was never activated is still suspended, and XPC needs it resumed before it
  // is released. On a channel already active this call returns early and the owner's handler stays
  // installed.
  activate([](const SimulatorXPCEvent&) {});
  // Marked before the connection is cancelled, so a later send throws instead of reaching a
  // cancelled connection.
  invalidate();
  connection_->cancel();
}

}  // namespace QZSimulatorControl

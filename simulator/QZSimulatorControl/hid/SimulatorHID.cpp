/*
 * Runs input events against one simulator, one send at a time. A send takes the simulator's lease,
 * checks that the device answers, and feeds the events to an operation, which hands the steps back
 * through LoggingSink to deliver, where the event type picks the transport call. On success it
 * finishes and asks again whether the device took the input; on failure it cleans up and rethrows
 * the first error. Closing takes the same lease, so it waits for a running send before shutting
 * the transport.
 */
#include "QZSimulatorControl/hid/SimulatorHID.hpp"

#include <cmath>

#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/runtime/Timeout.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorControl {

using Event = SimulatorHIDEvent;

namespace {

/// The operation's sink: logs each step, then hands it to the engine.
class LoggingSink final : public SimulatorHIDOperationSink {
 public:
  // Shares ownership of the engine but only borrows the gate, so the gate must outlive the send; a
  // null gate means steps run ungated.
  LoggingSink(std::shared_ptr<SimulatorHID> hid, QZControlCore::LoggerPtr logger, SimulatorHIDEventLogging logging,
              SimulatorHIDStepGate* gate)
      : hid_(std::move(hid)), logger_(std::move(logger)), logging_(logging), gate_(gate) {}
  void deliver(const Event& event, const std::optional<SimulatorHIDRoutedDisplay>& display,
               std::stop_token cancel) override {
    // A delay skips the gate because it hands over no input. Holding the gate through the sleep
    // would make a caller that wants to stop the send wait out the whole delay.
    if (auto delay = std::get_if<Event::Delay>(&event.value())) {
      logger_->log("Delay " + QZControlCore::formatSeconds(delay->seconds) + "s");
      return hid_->deliver(event, display, cancel);
    }
    std::unique_lock<SimulatorHIDStepGate> step;
    if (gate_) step = std::unique_lock(*gate_);
    // Checked only once the gate is held. The other order would let a caller stop the token and
    // take the gate between check and lock, and a step would still start afterwards.
    QZControlCore::checkCancellation(cancel);
    logger_->log("Sending " + event.logDescription(logging_));
    hid_->deliver(event, display, cancel);
  }
  void flush(std::stop_token cancel) override {
    // Only the digitizer connection counts its messages, so on a transport without one this does
    // nothing.
    if (auto digitizer = hid_->transport().digitizer()) digitizer->connection()->flush(cancel);
  }

 private:
  std::shared_ptr<SimulatorHID> hid_;
  QZControlCore::LoggerPtr logger_;
  SimulatorHIDEventLogging logging_;
  SimulatorHIDStepGate* gate_;
};

}  // namespace

// Resolving through the cache gives two engines for the same simulator one lease, which is what
// keeps their sends from interleaving.
std::shared_ptr<SimulatorHIDOperationLease> hidOperationLease(const Simulator& simulator) {
  return simulator.commandCache().resolve<SimulatorHIDOperationLease>(
      [] { return std::make_shared<SimulatorHIDOperationLease>(); });
}

std::shared_ptr<SimulatorHID> SimulatorHID::make(const Simulator& simulator,
                                                 std::optional<SimulatorHIDTransportType> transport,
                                                 std::stop_token cancel) {
  auto negotiated = SimulatorHIDTransport::negotiate(simulator, transport, cancel);
  return std::make_shared<SimulatorHID>(std::move(negotiated), hidOperationLease(simulator),
                                        hidDisplayCommands(simulator), simulator.hidEventLogging());
}

void SimulatorHID::send(const Event& event, const QZControlCore::LoggerPtr& logger, SimulatorHIDDrain drain,
                        const QZControlCore::DisplaySelection& on, std::stop_token cancel, SimulatorHIDStepGate* gate) {
  // Both public forms end in the private overload: perEvent becomes flushing true and onClose
  // false, whereas the sequence form always flushes.
  send(std::vector<Event>{event}, logger, drain == SimulatorHIDDrain::perEvent, on, cancel, gate);
}

void SimulatorHID::send(const std::vector<Event>& events, const QZControlCore::LoggerPtr& logger,
                        const QZControlCore::DisplaySelection& on, std::stop_token cancel) {
  send(events, logger, true, on, cancel, nullptr);
}

void SimulatorHID::send(const std::vector<Event>& events, const QZControlCore::LoggerPtr& logger, bool flushing,
                        const QZControlCore::DisplaySelection& binding, std::stop_token cancel,
                        SimulatorHIDStepGate* gate) {
  // The lease covers everything from the first check to the last acknowledgement, so another send
  // cannot mix its steps into this one.
  operationLease_->withLease(cancel, [&] {
    // Nothing is handed to a device that does not answer, and the send is
    // done only once the device has taken it.
    transport_.confirmTaken(cancel);
    // shared_from_this requires the engine to be owned by a shared_ptr, as make arranges; on a
    // plain object it throws bad_weak_ptr.
    SimulatorHIDOperation operation(displays_, binding,
                                    std::make_shared<LoggingSink>(shared_from_this(), logger, logging_, gate));
    try {
      for (const auto& event : events) {
        for (const auto& delivery : operation.send(event, cancel)) {
          auto clamped = std::get_if<SimulatorHIDDelivery::Clamped>(&delivery.value);
          // The event has already been delivered at this point; only a changed position is worth a
          // further log line.
          if (!clamped) continue;
          logger->log("Clamped " + clamped->requested.logDescription(logging_) + " to " +
                      clamped->delivered.logDescription(logging_) + " within the display's point bounds (" +
                      QZControlCore::formatSeconds(clamped->bounds.width) + " x " +
                      QZControlCore::formatSeconds(clamped->bounds.height) + ")");
        }
      }
      // Stays inside the try block so that a failed drain or finish goes through the same cleanup
      // as a failed step.
      operation.finish(flushing, cancel);
    } catch (...) {
      // Saved before the cleanup, whose own errors are only logged, so the caller sees the error
      // that broke the send.
      auto failure = std::current_exception();
      for (const auto& error : operation.cleanup()) logger->log("HID cleanup failed: " + errorText(error));
      try {
        // Passes a fresh token, since the caller's may be the very one that stopped the send and
        // would end this wait too.
        transport_.acknowledged({});
      } catch (...) {
        // The send already failed; its own error is the one reported.
      }
      std::rethrow_exception(failure);
    }
    // Lies outside the try block: a refusal or missing answer here reaches the caller without a
    // cleanup, because the operation has already finished.
    transport_.confirmTaken(cancel);
  });
}

// Resolves the event type at compile time, one branch per alternative. Trackpad steps go to the
// transport as a whole and not to its primary, and the display is used by touches alone.
void SimulatorHID::deliver(const Event& event, const std::optional<SimulatorHIDRoutedDisplay>& display,
                           std::stop_token cancel) {
  std::visit(
      [&](const auto& step) {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, Event::Touch>) {
          transport_.primary().sendTouch(step.direction, step.x, step.y, step.edge, display, cancel);
        } else if constexpr (std::is_same_v<T, Event::TwoFingerTouch>) {
          transport_.primary().sendTwoFingerTouch(step.direction, step.finger1, step.finger2, display, cancel);
        } else if constexpr (std::is_same_v<T, Event::Button>) {
          transport_.primary().sendButton(step.direction, step.button, cancel);
        } else if constexpr (std::is_same_v<T, Event::Keyboard>) {
          transport_.primary().sendKeyboard(step.direction, step.keyCode, cancel);
        } else if constexpr (std::is_same_v<T, Event::RemoteButton>) {
          transport_.primary().sendRemoteButton(step.direction, step.button, cancel);
        } else if constexpr (std::is_same_v<T, Event::Trackpad>) {
          transport_.sendTrackpad(step.point, step.phase, cancel);
        } else if constexpr (std::is_same_v<T, Event::Delay>) {
          // NaN and negative values become 0, so a delay of -2 seconds does not sleep but still
          // reaches the cancellation check below.
          double seconds = std::isnan(step.seconds) ? 0 : std::max(0.0, step.seconds);
          QZControlCore::sleepFor(seconds, cancel);
          QZControlCore::checkCancellation(cancel);
        } else {
          // The last alternative holds a list of events, delivered in order with the same display;
          // a throw from one skips the rest.
          for (const auto& element : step.events) deliver(element, display, cancel);
        }
      },
      event.value());
}

void SimulatorHID::close(std::stop_token cancel) {
  try {
    // Waits for a send in progress. If the wait is cancelled the transport is left open, as
    // another holder may still be using it.
    operationLease_->acquire(cancel);
  } catch (const QZControlCore::CancellationError&) {
    return;
  }
  if (auto digitizer = transport_.digitizer()) {
    try {
      // The pause must come before the channel is cancelled, or messages just written could be
      // lost with it. The empty token keeps a stop from cutting it short.
      digitizer->connection()->flush({});
    } catch (...) {
      // A drain error at close changes nothing.
    }
    digitizer->connection()->channel()->cancel();
  }
  if (auto indigo = transport_.indigoTransport()) indigo->client()->dispose();
  operationLease_->release();
}

}  // namespace QZSimulatorControl

/*
 * Opens a connection to a HID daemon service, proves it alive and later confirms that sent
 * messages were taken. A connect attempt looks the service up, wraps it in a channel, activates
 * that and sends a probe; a failed attempt is logged and retried after a pause unless its kind
 * rules out a retry. Afterwards there are two ways to wait: flush pauses for a fixed time when the
 * counters show undrained messages, while confirmTaken asks the daemon and reads its answer. The
 * counters share one mutex, which is not held while waiting.
 */
#include "QZSimulatorControl/hid/SimulatorDTUHIDConnection.hpp"

#include <fmt/format.h>

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/runtime/Timeout.hpp"

namespace QZSimulatorControl {

using QZControlCore::TargetState;

namespace {
// Guards processTiming. Readers get a copy, so a change affects later connects and leaves existing
// connections with the values they were built with.
std::mutex timingLock;
DTUHIDTiming processTiming;
}  // namespace

DTUHIDTiming DTUHIDTiming::process() {
  std::lock_guard guard(timingLock);
  return processTiming;
}

void DTUHIDTiming::setProcess(DTUHIDTiming timing) {
  std::lock_guard guard(timingLock);
  processTiming = timing;
}

void TaskSleeper::sleep(double seconds, std::stop_token cancel) { QZControlCore::sleepFor(seconds, cancel); }

namespace {

// These kinds end the connect loop without using up the remaining attempts. A simulator that is
// still booting gets its one wait in openChannel before the error can arrive here.
bool failsAtOnce(const SimulatorHIDError& error) {
  using Kind = SimulatorHIDError::Kind;
  return error.kind() == Kind::dtuhidServiceNotVended || error.kind() == Kind::dtuhidSimulatorNotBooted ||
         error.kind() == Kind::dtuhidXPCSymbolsUnavailable;
}

// Translates the connector's error into a SimulatorHIDError, because openChannel and connect
// decide by its kind whether to wait, retry or give up.
simplat::XPCObjectPtr lookUp(const SimulatorXPCConnector& connector, const std::string& serviceName) {
  try {
    return connector.connect(serviceName);
  } catch (const SimulatorXPCConnectionError& error) {
    throw SimulatorHIDError::dtuhidConnection(error);
  }
}

/// The channel to the service, waiting out a boot in progress once.
std::shared_ptr<SimulatorXPCChannel> openChannel(const SimulatorXPCConnector& connector, const std::string& serviceName,
                                                 std::stop_token cancel) {
  simplat::XPCObjectPtr connection;
  try {
    connection = lookUp(connector, serviceName);
  } catch (const SimulatorHIDError& error) {
    // Only a boot in progress is worth waiting for; a simulator in another state, such as shut
    // down, fails here without a wait.
    if (error.kind() != SimulatorHIDError::Kind::dtuhidSimulatorNotBooted || error.state() != TargetState::booting) {
      throw;
    }
    connector.bootFinished(cancel);
    // The second lookup is outside the try block, so a failure after the boot goes to the caller
    // instead of starting another wait.
    connection = lookUp(connector, serviceName);
  }
  return SimulatorXPCChannel::make(connection, QZControlCore::SerialQueue::make(SimulatorDTUHIDConnection::queueLabel));
}

}  // namespace

std::shared_ptr<SimulatorDTUHIDConnection> SimulatorDTUHIDConnection::connect(const SimulatorXPCConnector& connector,
                                                                              const std::string& serviceName,
                                                                              std::shared_ptr<DTUHIDSleeper> sleeper,
                                                                              DTUHIDTiming timing,
                                                                              std::stop_token cancel) {
  auto logger = QZControlCore::ControlCoreGlobalConfiguration::defaultLogger();
  // The loop has no condition of its own: it ends by returning or throwing. With the default
  // timing, five probes that each run out their 4 seconds and the four pauses between them add up
  // to about 36 seconds.
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      auto channel = openChannel(connector, serviceName, cancel);
      auto connection = std::make_shared<SimulatorDTUHIDConnection>(channel, serviceName, sleeper, timing);
      // Activation has to come before the probe, since an XPC connection delivers nothing until it
      // is activated. The handler captures copies because it can run after this call has returned.
      channel->activate([logger, serviceName](const SimulatorXPCEvent& event) {
        if (event.kind == SimulatorXPCEvent::Kind::interrupted) {
          logger->log("dtuhidd connection (" + serviceName + ") was interrupted");
        }
      });
      try {
        connection->confirmLiveness(cancel);
      } catch (...) {
        // Closes the channel of a failed attempt, as the next attempt opens its own.
        channel->cancel();
        throw;
      }
      return connection;
    } catch (const QZControlCore::CancellationError&) {
      // Cancellation is caught ahead of the general handlers so that it leaves at once and is not
      // counted as an unanswered attempt.
      throw;
    } catch (const SimulatorHIDError& error) {
      if (failsAtOnce(error)) throw;
      failure = std::current_exception();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    logger->log(fmt::format("dtuhidd did not answer the liveness probe (attempt {} of {}): {}", attempt,
                            timing.attempts, errorText(failure)));
    // Tested after the attempt, so even a limit of 0 tries once. The error carries the text of the
    // last failure; earlier ones are only in the log.
    if (attempt >= timing.attempts) throw SimulatorHIDError::dtuhidUnresponsive(attempt, errorText(failure));
    sleeper->sleep(timing.attemptPause, cancel);
  }
}

namespace {
// A key release of usage 0 presses nothing, so it can be sent at any time without typing; the
// barrier flag is what asks for an answer.
simplat::XPCObjectPtr probe(const std::string& serviceName) {
  return XPCEncoder().encode(DTUHIDMessage<IndigoKeyboardButtonEvent>{
      IndigoKeyboardButtonEvent::messageType, true, serviceName, {0, HIDButtonState::up}});
}
}  // namespace

void SimulatorDTUHIDConnection::confirmLiveness(std::stop_token cancel) {
  channel_->request(probe(serviceName_), timing_.livenessTimeout, cancel);
  QZControlCore::sleepFor(timing_.settlePause, cancel);
}

void SimulatorDTUHIDConnection::confirmTaken(std::stop_token cancel) {
  if (channel_->lifecycle() == SimulatorXPCChannel::Lifecycle::invalidated)
    throw SimulatorHIDError::dtuhidConnectionInvalidated(serviceName_);
  simplat::XPCObjectPtr answer;
  try {
    answer = channel_->request(probe(serviceName_), timing_.livenessTimeout, cancel);
  } catch (const SimulatorXPCError& error) {
    // A missing or failed answer leaves it unknown whether the input arrived, hence an error of
    // its own, distinct from a refusal.
    throw SimulatorHIDError::dtuhidInputUnconfirmed(serviceName_, error.description());
  }
  // The answer names what the device could not carry out since the last one.
  if (answer && answer->type() == simplat::XPCType::dictionary) {
    // Only a string under this key counts as a refusal; an answer without it, or with another type
    // there, passes.
    if (auto refused = answer->get("refused"); refused && refused->stringBytes())
      throw SimulatorHIDError::dtuhidInputRefused(serviceName_, *refused->stringBytes());
  }
}

void SimulatorDTUHIDConnection::flush(std::stop_token cancel) {
  std::int64_t sent, drained;
  {
    std::lock_guard guard(lock_);
    sent = sent_;
  }
  {
    std::lock_guard guard(lock_);
    drained = drained_;
  }
  // With 3 sent and 3 drained there is nothing to wait for; with 4 sent and 3 drained the pause
  // follows.
  if (drained >= sent) return;
  QZControlCore::sleepFor(timing_.flushPause, cancel);
  std::lock_guard guard(lock_);
  // Records the count read before the pause, so messages written during it still need a flush. The
  // maximum keeps a concurrent flush's result: a snapshot of 5 does not lower a recorded 7. A
  // cancelled pause never gets here and leaves the count as it was.
  drained_ = std::max(drained_, sent);
}

// Reads both counters under one lock, so the pair belongs to a single moment.
std::pair<std::int64_t, std::int64_t> SimulatorDTUHIDConnection::generations() const {
  std::lock_guard guard(lock_);
  return {sent_, drained_};
}

}  // namespace QZSimulatorControl

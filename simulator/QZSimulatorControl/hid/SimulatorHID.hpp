// SimulatorHID: the engine every caller injects input into one simulator
// through. It holds the negotiated transport, the simulator's operation
// lease, its display commands and the event-logging mode. send() takes the
// lease, runs one operation over the events (binding, clamping, delivering
// and logging every step), finishes or cleans up, and waits for the
// transport's acknowledgements; close() drains and shuts the transport.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/TimedMutex.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDOperation.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDTransport.hpp"

namespace QZSimulatorControl {

/// perEvent: the send ends with a drain when it delivered anything;
/// onClose: draining is left to a later flushing send, a cleanup or close.
enum class SimulatorHIDDrain { perEvent, onClose };

/// A caller's gate around the steps of a send: each step that hands input
/// to the transport is taken under it and only while the caller's
/// cancellation is not stopped, so a caller that stops it and then takes
/// the gate knows no further step starts.
using SimulatorHIDStepGate = QZControlCore::TimedMutex;

class SimulatorHID : public std::enable_shared_from_this<SimulatorHID> {
 public:
  /// Negotiates the transport (nothing requested: negotiate) and takes the
  /// simulator's lease and display commands.
  static std::shared_ptr<SimulatorHID> make(const Simulator& simulator,
                                            std::optional<SimulatorHIDTransportType> transport = std::nullopt,
                                            std::stop_token cancel = {});
  SimulatorHID(SimulatorHIDTransport transport, std::shared_ptr<SimulatorHIDOperationLease> operationLease,
               std::shared_ptr<SimulatorHIDDisplayCommands> displays, SimulatorHIDEventLogging logging)
      : transport_(std::move(transport)),
        operationLease_(std::move(operationLease)),
        displays_(std::move(displays)),
        logging_(logging) {}

  void send(const SimulatorHIDEvent& event, const QZControlCore::LoggerPtr& logger, SimulatorHIDDrain drain,
            const QZControlCore::DisplaySelection& on, std::stop_token cancel = {},
            SimulatorHIDStepGate* gate = nullptr);
  /// A sequence of events as one operation, drained at the end.
  void send(const std::vector<SimulatorHIDEvent>& events, const QZControlCore::LoggerPtr& logger,
            const QZControlCore::DisplaySelection& on, std::stop_token cancel = {});
  /// One event without logging, lease or clamping.
  void deliver(const SimulatorHIDEvent& event, const std::optional<SimulatorHIDRoutedDisplay>& display,
               std::stop_token cancel);
  void close(std::stop_token cancel = {});

  const SimulatorHIDTransport& transport() const { return transport_; }
  const std::shared_ptr<SimulatorHIDOperationLease>& operationLease() const { return operationLease_; }
  SimulatorHIDEventLogging logging() const { return logging_; }
  std::string description() const { return "SimulatorKit HID"; }

 private:
  void send(const std::vector<SimulatorHIDEvent>& events, const QZControlCore::LoggerPtr& logger, bool flushing,
            const QZControlCore::DisplaySelection& binding, std::stop_token cancel, SimulatorHIDStepGate* gate);

  SimulatorHIDTransport transport_;
  std::shared_ptr<SimulatorHIDOperationLease> operationLease_;
  std::shared_ptr<SimulatorHIDDisplayCommands> displays_;
  SimulatorHIDEventLogging logging_;
};

/// The simulator's one lease, kept in its command cache.
std::shared_ptr<SimulatorHIDOperationLease> hidOperationLease(const Simulator& simulator);

}  // namespace QZSimulatorControl

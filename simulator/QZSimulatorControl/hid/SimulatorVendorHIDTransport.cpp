/*
 * Sends vendor-defined HID events over a connection that is opened on first use and then shared. A
 * send obtains the connection, checks that the other side answers, writes the event and checks
 * again, all under one lock so that sends don't interleave. Disconnecting forgets the connection,
 * and a later send opens a new one.
 */
#include "QZSimulatorControl/hid/SimulatorVendorHIDTransport.hpp"

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"

namespace QZSimulatorControl {

IndigoVendorDefinedEvent virtualMachineControl(const std::string& source, const std::string& type,
                                               const simplat::IOPropertyValue& value) {
  simplat::IOPropertyDictionary report{{"provider", std::string("com.apple.Virtualization.VirtualMachines")},
                                       {"source", source},
                                       {"type", type},
                                       {"value", value}};
  auto bytes = simplat::IOCFSerialize(report, simplat::kIOCFSerializeToBinary);
  // An empty result means the value could not be serialised; the error names the source.
  if (!bytes) throw SimulatorHIDError::vendorReportUnserializable(source);
  return {0xFF61, 0x5B, 0, XPCData{std::move(*bytes)}};
}

SimulatorVendorHIDTransport::SimulatorVendorHIDTransport(std::weak_ptr<Simulator> simulator)
    : connection_(SimulatorSharedConnection<std::shared_ptr<SimulatorDTUHIDConnection>>::make([simulator] {
        // The weak pointer is resolved when an attempt runs, so this transport doesn't keep the
        // simulator alive. If it is gone, the attempt fails and the next send tries again.
        auto strong = simulator.lock();
        if (!strong) throw WeakTargetError::simulator();
        return SimulatorDTUHIDConnection::connect(SimulatorXPCConnector::simulator(*strong), serviceName,
                                                  std::make_shared<TaskSleeper>(), DTUHIDTiming::process());
      })) {}

void SimulatorVendorHIDTransport::send(const IndigoVendorDefinedEvent& event, std::stop_token cancel) {
  std::lock_guard guard(sendLock_);
  auto connection = connection_->connection(cancel);
  // Sent only to a daemon that answers, and done once it took the event.
  connection->confirmTaken(cancel);
  // The order matters: the barrier follows the event, and the second confirmation says something
  // about this event only because it comes after the write and the flush.
  connection->write(IndigoVendorDefinedEvent::messageType, event);
  connection->channel()->sendBarrier();
  connection->flush(cancel);
  connection->confirmTaken(cancel);
}

void SimulatorVendorHIDTransport::disconnect() {
  // The attempt is forgotten before it is cancelled, so a new send can't pick it up. One still
  // connecting is waited for first, as it has no channel to cancel until then.
  auto attempt = connection_->reset();
  if (!attempt) return;
  try {
    attempt->waitIgnoringCancellation()->channel()->cancel();
  } catch (...) {
    // A failed attempt has nothing to cancel.
  }
}

}  // namespace QZSimulatorControl

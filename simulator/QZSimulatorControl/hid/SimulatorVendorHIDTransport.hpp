// SimulatorVendorHIDTransport: vendor-defined HID reports (the orientation
// picker is one) sent as IndigoVendorDefinedEvent messages to the HID
// daemon's vendor-defined service, over a connection of its own opened on
// the first send and shared by concurrent callers.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "QZSimulatorControl/hid/SimulatorDTUHIDConnection.hpp"
#include "QZSimulatorControl/hid/SimulatorSharedConnection.hpp"
#include "platform/IOKit.hpp"

namespace QZSimulatorControl {

class Simulator;

/// The virtual-machine control report {"provider", "source", "type",
/// "value"} in IOKit's binary serialisation, usage page 0xFF61, usage 0x5B,
/// version 0; throws vendorReportUnserializable with the source.
IndigoVendorDefinedEvent virtualMachineControl(const std::string& source, const std::string& type,
                                               const simplat::IOPropertyValue& value);

class SimulatorVendorHIDTransport {
 public:
  static constexpr const char* serviceName = "com.apple.coredevice.feature.remote.hid.vendordefined";

  explicit SimulatorVendorHIDTransport(std::weak_ptr<Simulator> simulator);
  /// Connects on first use; each send ends with a drain pause.
  void send(const IndigoVendorDefinedEvent& event, std::stop_token cancel = {});
  /// Forgets the connection (cancelling it); never fails.
  void disconnect();

 private:
  std::shared_ptr<SimulatorSharedConnection<std::shared_ptr<SimulatorDTUHIDConnection>>> connection_;
  std::mutex sendLock_;
};

}  // namespace QZSimulatorControl

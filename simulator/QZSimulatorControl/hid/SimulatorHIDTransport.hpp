// The transport a simulator takes HID input through, negotiated from the
// CoreSimulator version loaded in the process, the caller's preference and
// the device family: the digitizer (DTUHID) transport on CoreSimulator
// 1155.4 and later, Indigo below it, and on Apple TV both (Indigo for the
// remote's trackpad). The negotiation is logged only when nothing was
// requested.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QZSimulatorControl/hid/SimulatorDigitizerHIDTransport.hpp"
#include "QZSimulatorControl/hid/SimulatorIndigoHIDTransport.hpp"

namespace QZSimulatorControl {

enum class SimulatorHIDTransportType { indigo, dtuhid };

/// The CFBundleVersion of the loaded CoreSimulator (bundle of "SimDevice").
std::optional<std::string> loadedCoreSimulatorVersion();
/// Present and not below "1155.4", digit runs compared by value.
bool isModernCoreSimulator(const std::optional<std::string>& version);

class SimulatorHIDTransport {
 public:
  enum class Kind { indigo, dtuhid, mixed };

  static SimulatorHIDTransport indigo(std::shared_ptr<SimulatorIndigoHIDTransport> transport) {
    return {Kind::indigo, nullptr, std::move(transport)};
  }
  static SimulatorHIDTransport dtuhid(std::shared_ptr<SimulatorDigitizerHIDTransport> transport) {
    return {Kind::dtuhid, std::move(transport), nullptr};
  }
  static SimulatorHIDTransport mixed(std::shared_ptr<SimulatorDigitizerHIDTransport> dtuhid,
                                     std::shared_ptr<SimulatorIndigoHIDTransport> indigo) {
    return {Kind::mixed, std::move(dtuhid), std::move(indigo)};
  }

  /// Throws the error of the transport it had to make.
  static SimulatorHIDTransport negotiate(const Simulator& simulator, std::optional<SimulatorHIDTransportType> requested,
                                         std::stop_token cancel = {});

  Kind kind() const { return kind_; }
  SimulatorHIDPrimitives& primary() const;
  const std::shared_ptr<SimulatorDigitizerHIDTransport>& digitizer() const { return digitizer_; }
  const std::shared_ptr<SimulatorIndigoHIDTransport>& indigoTransport() const { return indigo_; }

  /// Waits for the Indigo client's acknowledgements; at once on dtuhid.
  void acknowledged(std::stop_token cancel) const;
  /// The device took every message sent so far: the Indigo client's
  /// acknowledgements, and the digitizer daemon's answer to a probe sent
  /// after them. Before input, it says the device takes input at all.
  void confirmTaken(std::stop_token cancel) const;
  /// Indigo only; notImplementedOnDTUHIDTransport on dtuhid.
  void sendTrackpad(SimulatorTrackpadPoint point, SimulatorTrackpadPhase phase, std::stop_token cancel) const;

 private:
  SimulatorHIDTransport(Kind kind, std::shared_ptr<SimulatorDigitizerHIDTransport> digitizer,
                        std::shared_ptr<SimulatorIndigoHIDTransport> indigo)
      : kind_(kind), digitizer_(std::move(digitizer)), indigo_(std::move(indigo)) {}
  Kind kind_;
  std::shared_ptr<SimulatorDigitizerHIDTransport> digitizer_;
  std::shared_ptr<SimulatorIndigoHIDTransport> indigo_;
};

}  // namespace QZSimulatorControl

// The display-info report of a simulator: the strict reading of the
// CoreDevice display-info reply and of a pushed display update into a
// SimulatorDisplayReport (identified displays, the legacy form without
// identities, a transition under way, or a failure), and the request of the
// push subscription. Pure functions; nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"

namespace QZSimulatorControl {

/// The text a caller sees for an error: the description of the module's
/// errors, else what().
std::string errorDescription(const std::exception& error);

struct SimulatorDisplayReport {
  struct Displays {
    std::vector<SimulatorDisplay> displays;  ///< sorted by uniqueID
    bool operator==(const Displays&) const = default;
  };
  struct Legacy {
    std::vector<SimulatorDisplayGeometry> integrated;
    bool operator==(const Legacy&) const = default;
  };
  struct Transitioning {
    std::optional<SimulatorDisplay> incoming;
    bool operator==(const Transitioning&) const = default;
  };
  struct Failed {
    SimulatorCoreDeviceError error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Displays, Legacy, Transitioning, Failed> value;
  bool operator==(const SimulatorDisplayReport&) const = default;

  static SimulatorDisplayReport failed(SimulatorCoreDeviceError error) { return {Failed{std::move(error)}}; }
  const SimulatorCoreDeviceError* failure() const {
    auto* f = std::get_if<Failed>(&value);
    return f ? &f->error : nullptr;
  }
  /// "displays(…)", "legacy(…)", "transitioning(…)" or "failed(…)".
  std::string description() const;
};

namespace SimulatorDisplayProtocol {

struct Report {
  struct Record {
    std::optional<std::string> uniqueId;
    std::string name;
    std::optional<bool> active;
    std::optional<std::string> backlightState;
    bool primary = false;
    std::vector<std::vector<double>> bounds;
    std::int64_t pointScale = 0;
    SimulatorDisplayRotation currentOrientation = SimulatorDisplayRotation::upright;
    std::vector<std::string> type;  ///< the keys of "type"
    static Record decode(XPCDecoderImpl& decoder);
  };
  bool current = false;
  std::vector<Record> displays;
  static Report decode(XPCDecoderImpl& decoder);
};

/// The report in a display-info reply; never throws.
SimulatorDisplayReport report(const XPCObjectPtr& reply);
/// A decoded report, checked; throws SimulatorCoreDeviceError.
SimulatorDisplayReport interpreted(const Report& report);

}  // namespace SimulatorDisplayProtocol

namespace SimulatorDisplayUpdatesProtocol {

struct StreamInput {
  XPCUUID sideChannel;
  void encode(XPCEncoderImpl& encoder) const;
};

/// The report a pushed event carries for the subscription on `channel`;
/// nothing for an event without elements. Throws SimulatorCoreDeviceError.
std::optional<SimulatorDisplayReport> report(const XPCObjectPtr& event, const XPCUUID& channel);
/// Upper-case canonical text of the UUID.
std::string uuidString(const XPCUUID& uuid);

}  // namespace SimulatorDisplayUpdatesProtocol

}  // namespace QZSimulatorControl

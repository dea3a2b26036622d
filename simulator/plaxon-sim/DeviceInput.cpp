// The Device's input side: the shared HID engine (kept per boot), points
// moved from interface to panel coordinates when the interface is turned,
// the screen edge of a touch stroke and the hardware-keyboard setting.
#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"

namespace PlaxonSim {

using QZSimulatorControl::SimulatorHID;
using QZSimulatorControl::SimulatorHIDEvent;

std::shared_ptr<SimulatorHID> Device::connectedHID() {
  noteBoot();
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    if (hid_) return hid_;
    generation = generation_;
  }
  Waiting::on("its HID engine to connect");
  auto engine = simulator_->hid()->connect();
  std::lock_guard guard(lock_);
  if (generation_ != generation) throw HelperError::restarted(simulator_->udid());
  hid_ = engine;
  return engine;
}

bool Device::turnsPointsItself() {
  {
    std::lock_guard guard(lock_);
    if (turnsPoints_) return *turnsPoints_;
  }
  bool answer = false;
  if (coreDeviceReportsDisplays()) {
    auto displays = simulator_->displays();
    try {
      displays->configuration(displays->transitionSettling().timeout);
      answer = true;
    } catch (const std::exception&) {}
  }
  std::lock_guard guard(lock_);
  turnsPoints_ = answer;
  return answer;
}

void Device::send(const SimulatorHIDEvent& event) {
  auto engine = connectedHID();
  auto rotation = turn();
  auto delivered = rotation == Turn::upright || turnsPointsItself() ? event : onPanel(event, rotation, pointSize_);
  Waiting::on("its HID engine to deliver the input");
  engine->send(delivered, logger_, QZSimulatorControl::SimulatorHIDDrain::perEvent,
               QZControlCore::DisplaySelection::active());
}

SimulatorHIDEdge Device::edgeForStrokeAt(Point point, bool lifting) {
  std::lock_guard guard(lock_);
  auto edge = strokeEdge_ ? *strokeEdge_ : gestureEdge(point, interface_.interfaceSize(pointSize_));
  if (lifting)
    strokeEdge_.reset();
  else
    strokeEdge_ = edge;
  return edge;
}

SimulatorHIDEdge Device::edgeStartingAt(Point point) const { return gestureEdge(point, interfaceSize()); }

void Device::setHardwareKeyboard(bool enabled) {
  QZSimulatorServices::SimulatorPreferencesCommands(simulator_)
      .apply(QZSimulatorServices::SimulatorSetting::hardwareKeyboard(enabled));
}

}  // namespace PlaxonSim

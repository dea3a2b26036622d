// The Device's input side: the shared HID engine (kept per boot), points
// moved from interface to panel coordinates when the interface is turned,
// the screen edge of a touch stroke and the hardware-keyboard setting.
// Every send holds the device's input lock, a file lock that every
// plaxon-sim process of the user takes for the device, so strokes sent to
// one device by several servers never overlap; and none is handed over
// once its request is out of time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Timeout.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

using QZSimulatorControl::SimulatorHID;
using QZSimulatorControl::SimulatorHIDEvent;

namespace {

/// The input lock of one device, held for the scope; waited for with the
/// request's cancellation. Without a usable lock directory input goes on
/// unlocked, after a log line.
class InputLock {
 public:
  InputLock(const std::string& udid, const std::stop_token& cancel) {
    std::string path;
    try {
      const auto& directory = QZSimulatorServices::VenmoorSocket::directory();
      QZSimulatorServices::VenmoorSocket::prepare(directory);
      path = directory + "/" + udid + ".input.lock";
    } catch (const std::exception& error) {
      Wire::log(std::string("input to ") + udid + " goes unlocked: " + error.what());
      return;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      Wire::log("input to " + udid + " goes unlocked: " + path + ": " + std::strerror(errno));
      return;
    }
    Waiting::on("its input from another plaxon-sim to end");
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        Wire::log("input to " + udid + " goes unlocked: " + path + ": " + std::strerror(errno));
        break;
      }
      try {
        QZControlCore::sleepFor(0.005, cancel);
      } catch (...) {
        ::close(fd_);
        throw;
      }
    }
  }
  ~InputLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<SimulatorHID> Device::connectedHID() {
  noteBoot();
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    if (hid_) return hid_;
    generation = generation_;
  }
  Waiting::on("its HID engine to connect");
  auto engine = simulator_->hid()->connect(Waiting::cancellation());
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
  auto cancel = Waiting::cancellation();
  auto engine = connectedHID();
  auto rotation = turn();
  auto delivered = rotation == Turn::upright || turnsPointsItself() ? event : onPanel(event, rotation, pointSize_);
  InputLock lock(simulator_->udid(), cancel);
  Waiting::on("its HID engine to deliver the input");
  engine->send(delivered, logger_, QZSimulatorControl::SimulatorHIDDrain::perEvent,
               QZControlCore::DisplaySelection::active(), cancel, Waiting::gate());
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
  Waiting::checkInTime();
  QZSimulatorServices::SimulatorPreferencesCommands(simulator_)
      .apply(QZSimulatorServices::SimulatorSetting::hardwareKeyboard(enabled));
}

}  // namespace PlaxonSim

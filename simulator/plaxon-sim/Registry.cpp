/*
 * Hands out one shared device per UDID and checks on each call that its simulator is booted. The
 * whole search runs under one lock, so two first requests for the same UDID cannot create two
 * devices.
 */
#include "plaxon-sim/Registry.hpp"

#include <limits>
#include <stdexcept>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "plaxon-sim/Dispatcher.hpp"
#include "plaxon-sim/Request.hpp"

namespace PlaxonSim {

std::shared_ptr<Device> Registry::device(const std::string& udid) {
  std::lock_guard guard(lock_);
  if (auto found = devices_.find(udid); found != devices_.end()) {
    // A device outlives its simulator's boot, but answers only while booted;
    // one whose simulator was deleted is no simulator at all.
    auto state = found->second->simulator()->state();
    if (state == QZControlCore::TargetState::booted) return found->second;
    if (!lookup_(udid)) throw HelperError::noSuchDevice(udid);
    throw HelperError::notBooted(udid, stateWord(state));
  }
  auto simulator = lookup_(udid);
  if (!simulator) throw HelperError::noSuchDevice(udid);
  auto state = simulator->state();
  if (state != QZControlCore::TargetState::booted) throw HelperError::notBooted(udid, stateWord(state));
  if (exhausted_) throw std::runtime_error("no stream number is left for simulator " + udid);
  // The counter moves on after construction, so a constructor that throws uses up no number.
  auto device = std::make_shared<Device>(simulator, nextStream_);
  // The largest number is still given out; the flag then refuses further devices, as another
  // increment would wrap to 0.
  if (nextStream_ == std::numeric_limits<std::uint32_t>::max()) {
    exhausted_ = true;
  } else {
    ++nextStream_;
  }
  devices_.emplace(udid, device);
  return device;
}

}  // namespace PlaxonSim

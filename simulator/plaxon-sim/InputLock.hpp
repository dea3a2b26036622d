// InputLock: input to one device is one send at a time, across the requests
// of this server and every plaxon-sim of the user. A send first waits for
// the device's earlier input in this server (a request cut off at its limit
// may still be ending its step), then for the device's lock file,
// `<UDID>.input.lock` in the guests' socket directory, under flock.
//
// The lock file also holds the finger a server pressed and has not lifted
// yet ("<pid> touch X Y EDGE" or "<pid> fingers X1 Y1 X2 Y2", panel points),
// so that a finger left down by a server that is gone can be lifted before
// the next stroke.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace PlaxonSim {

class InputLock {
 public:
  /// Waits with the cancellation; throws HelperError::inputLockFailed when
  /// the lock file cannot be made or locked.
  InputLock(const std::string& udid, const std::stop_token& cancel);
  ~InputLock();
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

  /// The event that lifts a finger left down by a server that no longer
  /// runs; nothing when no finger is down or its server still runs.
  std::optional<QZSimulatorControl::SimulatorHIDEvent> strandedFinger() const;
  /// Records the finger this server leaves down (the event that lifts
  /// it), or that none is down.
  void noteFinger(const std::optional<QZSimulatorControl::SimulatorHIDEvent>& lift);

  /// The device's input in this server.
  struct Slot;

 private:
  void lockFile(const std::string& udid, const std::stop_token& cancel);
  void leaveSlot();

  std::shared_ptr<Slot> slot_;
  int fd_ = -1;
};

}  // namespace PlaxonSim

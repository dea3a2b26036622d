// SpringBoard's lock screen on the simulated device: the state lives in
// platform/lockscreen.json ({"locked", "passcode"}); a lock or an unlock
// is carried out a moment later on SpringBoard's own thread, which then
// posts "com.apple.springboard.lockstate" on the device's notify bus and
// calls the completion. Knobs in the same file: "lockCompletes": false
// (the lock request is never acknowledged), "applies": false (requests are
// acknowledged but change nothing), "serverPort": false (no Mach port),
// "raises" (ServiceStore.hpp; lockDeviceAnimated:withCompletion:,
// invalidate, unlockDevice).
#pragma once

#include <functional>
#include <optional>

namespace VenmoorPlatform::SpringBoard {

inline constexpr const char* lockStateNotification = "com.apple.springboard.lockstate";

struct LockStatus {
  bool locked = false;
  bool passcode = false;
};

/// SBSSpringBoardServerPort: whether SpringBoard vends its port.
bool serverPortAvailable();
/// SBGetScreenLockStatus; nothing when the state cannot be read.
std::optional<LockStatus> lockStatus();
/// SBSLockScreenService's lockDeviceAnimated:withCompletion:.
void lockDevice(std::function<void()> completion);
/// SBSLockScreenService's invalidate.
void invalidateLockScreenService();
/// AXSpringBoardServer's unlockDevice (not acknowledged).
void unlockDevice();

}  // namespace VenmoorPlatform::SpringBoard

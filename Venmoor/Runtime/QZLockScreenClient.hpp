// The guest's client of SpringBoard's lock screen: the lock state through
// SpringBoardServices (SBGetScreenLockStatus), locking through
// SBSLockScreenService, unlocking through AccessibilityUtilities'
// AXSpringBoardServer, and waiting for a state on the Darwin notification
// "com.apple.springboard.lockstate". Class methods only; nothing is kept
// between calls.
#pragma once

#include <optional>

namespace VenmoorRuntime {

struct QZLockScreenStatus {
  bool locked = false;
  bool passcodeEnabled = false;
};

struct QZLockScreenClient {
  /// Request outcomes of lockWithTimeout and requestUnlock.
  enum Outcome : int { done = 0, timedOut = 1, unavailable = 2 };

  static std::optional<QZLockScreenStatus> currentStatus();
  /// The last status read, which may still differ from the wanted one.
  static std::optional<QZLockScreenStatus> statusAfterWaitingForLocked(bool locked, double timeoutSeconds);
  static int lockWithTimeout(double timeoutSeconds);
  /// Does not wait for the device to unlock.
  static int requestUnlock();
};

}  // namespace VenmoorRuntime

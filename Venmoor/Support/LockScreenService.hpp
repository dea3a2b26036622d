// Locking and unlocking the device: the decision logic over the four
// operations of SpringBoard's lock screen (LockScreenRuntime), and its
// errors. SpringBoardLockScreen is the runtime over QZLockScreenClient.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace VenmoorSupport {

struct LockScreenStatus {
  bool locked = false;
  bool passcodeEnabled = false;
};

struct LockScreenError {
  enum class Kind { unreadableAfter, timedOut, unavailable, notApplied, unreadable, passcodeEnabled };
  Kind kind = Kind::unreadable;
  std::string verb;  ///< "lock" or "unlock"
  int seconds = 0;
  bool stillLocked = false;

  std::string description() const;
};

class LockScreenRuntime {
 public:
  virtual ~LockScreenRuntime() = default;
  virtual std::optional<LockScreenStatus> currentStatus() = 0;
  virtual std::optional<LockScreenStatus> statusAfterWaiting(bool locked, double seconds) = 0;
  /// 0 done, 1 timed out, 2 unavailable.
  virtual int lock(double seconds) = 0;
  virtual int requestUnlock() = 0;
};

class SpringBoardLockScreen final : public LockScreenRuntime {
 public:
  std::optional<LockScreenStatus> currentStatus() override;
  std::optional<LockScreenStatus> statusAfterWaiting(bool locked, double seconds) override;
  int lock(double seconds) override;
  int requestUnlock() override;
};

struct LockScreenService {
  static std::expected<LockScreenStatus, LockScreenError> change(bool toLocked, LockScreenRuntime& runtime);
};

}  // namespace VenmoorSupport

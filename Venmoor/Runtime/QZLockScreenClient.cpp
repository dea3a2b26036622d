/*
 * Reads the device's lock state, waits for it to change, and requests locking and unlocking,
 * checking that the SpringBoard pieces it needs exist before it uses them. Waiting rests on a
 * semaphore that a callback signals. For a lock state the signal is no more than a hint: the state
 * is read again after it, and that reading decides. Missing pieces are logged and come back as an
 * empty status or as unavailable.
 */
#include "Venmoor/Runtime/QZLockScreenClient.hpp"

#include <chrono>
#include <memory>

#include "Venmoor/platform/DarwinNotify.hpp"
#include "Venmoor/platform/Dispatch.hpp"
#include "Venmoor/platform/RunLoop.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SpringBoard.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

namespace {

using namespace VenmoorPlatform;
namespace SB = VenmoorPlatform::SpringBoard;

const char* springBoardServices = "/System/Library/PrivateFrameworks/SpringBoardServices.framework/SpringBoardServices";
const char* accessibilityUtilities =
    "/System/Library/PrivateFrameworks/AccessibilityUtilities.framework/AccessibilityUtilities";

bool loadSpringBoardServices() {
  if (!platformMissing(springBoardServices)) return true;
  systemLog(std::string("[LockScreen] Failed to load SpringBoardServices: dlopen(") + springBoardServices +
            ", 2): image not found");
  return false;
}

// On the main thread the run loop keeps turning between tries; elsewhere
// the wait blocks.
bool waitForSignal(Semaphore& semaphore, double seconds) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the deadline unaffected by changes to the system time. Fractions count:
  // 0.25 becomes 250 milliseconds.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (&RunLoop::current() != &RunLoop::main())
    return semaphore.wait(std::max(deadline - Clock::now(), Clock::duration{}));
  // The semaphore is tried before the time is checked, so a signal already pending is taken even
  // when the timeout is zero.
  while (!semaphore.wait(Clock::duration::zero())) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Short slices bound how long a signal can go unnoticed while the loop runs. With 120 ms left
    // and no signal, full slices would be 50, 50 and about 20 ms.
    RunLoop::current().runFor(std::min<Clock::duration>(left, std::chrono::milliseconds(50)), true);
  }
  return true;
}

}  // namespace

// Each step that can fail logs its own message, so the log tells a missing framework from a
// missing call, an unavailable port and a failed read.
std::optional<QZLockScreenStatus> QZLockScreenClient::currentStatus() {
  if (!loadSpringBoardServices()) return std::nullopt;
  if (platformMissing("SBSSpringBoardServerPort") || platformMissing("SBGetScreenLockStatus")) {
    systemLog("[LockScreen] SpringBoardServices has no lock status call");
    return std::nullopt;
  }
  if (!SB::serverPortAvailable()) {
    systemLog("[LockScreen] SpringBoard's server port is unavailable");
    return std::nullopt;
  }
  auto status = SB::lockStatus();
  if (!status) {
    systemLog("[LockScreen] SBGetScreenLockStatus failed: (ipc/send) invalid destination port");
    return std::nullopt;
  }
  return QZLockScreenStatus{status->locked, status->passcode};
}

std::optional<QZLockScreenStatus> QZLockScreenClient::statusAfterWaitingForLocked(bool locked, double timeoutSeconds) {
  // Shared with the notification handler, so the semaphore lives as long as the handler does,
  // whichever of the two ends last.
  auto semaphore = std::make_shared<Semaphore>(0);
  SerialQueue queue("com.zembra.Venmoor.lockstate");
  int token = 0;
  // Registering comes before the first status read. A change between the two leaves a signal on
  // the semaphore and the first wait returns at once; in the reverse order that change would be
  // missed and the wait could run to its timeout.
  bool registered = notifyRegisterDispatch(SB::lockStateNotification, &token, &queue,
                                           [semaphore](int) { semaphore->signal(); }) == NOTIFY_STATUS_OK;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  auto status = currentStatus();
  // With no registration nothing would ever signal the semaphore, so the single reading is
  // returned without waiting, and there is no token to cancel.
  if (!registered) return status;
  // One deadline covers all the waits: with a timeout of 3 seconds and a notification after 1 that
  // leaves the state unwanted, the next wait gets about 2. A status that cannot be read ends the
  // loop and is returned as nothing.
  while (status && status->locked != locked) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (!waitForSignal(*semaphore, std::max(left, 0.0))) break;
    status = currentStatus();
  }
  notifyCancel(token);
  return status;
}

int QZLockScreenClient::lockWithTimeout(double timeoutSeconds) {
  // Tracks whether there is a service to invalidate, apart from whether locking worked: a service
  // that lacks the lock method leaves this true, so the invalidation below still runs.
  bool service = false;
  int outcome = unavailable;
  try {
    service = loadSpringBoardServices();
    if (service && platformMissing("SBSLockScreenService")) {
      systemLog("[LockScreen] SBSLockScreenService class not found");
      service = false;
    }
    if (!service || platformMissing("SBSLockScreenService.-lockDeviceAnimated:withCompletion:")) {
      systemLog("[LockScreen] The lock screen service cannot lock the device");
    } else {
      auto semaphore = std::make_shared<Semaphore>(0);
      SB::lockDevice([semaphore] { semaphore->signal(); });
      // Here done means the completion ran in time; the lock state itself is not read back.
      outcome = waitForSignal(*semaphore, timeoutSeconds) ? done : timedOut;
    }
  } catch (const std::exception& raised) {
    systemLog(std::string("[LockScreen] Locking the device raised: ") + raised.what());
    outcome = unavailable;
  }
  // The service object is invalidated whatever the request gave.
  if (service && !platformMissing("SBSLockScreenService.-invalidate")) {
    // This has its own guard so that a raise while invalidating is logged but does not replace the
    // outcome: a lock that gave done still returns done.
    try {
      SB::invalidateLockScreenService();
    } catch (const std::exception& raised) {
      systemLog(std::string("[LockScreen] Invalidating the lock screen service raised: ") + raised.what());
    }
  }
  return outcome;
}

int QZLockScreenClient::requestUnlock() {
  try {
    if (platformMissing(accessibilityUtilities)) {
      systemLog(std::string("[LockScreen] Failed to load AccessibilityUtilities: dlopen(") + accessibilityUtilities +
                ", 2): image not found");
      return unavailable;
    }
    if (platformMissing("AXSpringBoardServer") || platformMissing("AXSpringBoardServer.+server")) {
      systemLog("[LockScreen] AXSpringBoardServer is unavailable");
      return unavailable;
    }
    if (platformMissing("AXSpringBoardServer.-unlockDevice")) {
      systemLog("[LockScreen] SpringBoard's accessibility server cannot unlock the device");
      return unavailable;
    }
    // Reaching the next line means the request was made without raising, which is all that done
    // stands for here.
    SB::unlockDevice();
    return done;
  } catch (const std::exception& raised) {
    systemLog(std::string("[LockScreen] Unlocking the device raised: ") + raised.what());
    return unavailable;
  }
}

}  // namespace VenmoorRuntime

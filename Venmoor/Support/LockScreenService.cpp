/*
 * Changes the lock state by reading it, sending a request only if it differs from the wanted one,
 * and then waiting to see whether the change took effect. LockScreenService::change holds these
 * decisions and reaches the device only through the LockScreenRuntime it is given, so another
 * runtime can stand in for SpringBoard. The free functions at the end use the live client and turn
 * a LockScreenError into its text.
 */
#include "Venmoor/Support/LockScreenService.hpp"

#include "Venmoor/Runtime/QZLockScreenClient.hpp"
#include "Venmoor/Support/Services.hpp"

namespace VenmoorSupport {

namespace {

using VenmoorRuntime::QZLockScreenClient;

// The first limits a lock request, the second the wait for the new state afterwards. The request
// limit also appears in the timeout message as an int, so a fraction would be cut off there.
constexpr double requestSeconds = 10, settleSeconds = 5;

// Returning std::unexpected lets a caller hand the error back directly from a function with an
// expected result. The defaults suit kinds whose text does not use the later fields.
std::unexpected<LockScreenError> error(LockScreenError::Kind kind, std::string verb = {}, int seconds = 0,
                                       bool stillLocked = false) {
  return std::unexpected(LockScreenError{kind, std::move(verb), seconds, stillLocked});
}

std::optional<LockScreenStatus> converted(const std::optional<VenmoorRuntime::QZLockScreenStatus>& status) {
  if (!status) return std::nullopt;
  return LockScreenStatus{status->locked, status->passcodeEnabled};
}

}  // namespace

// The verb must be set for the kinds that print it; unreadable and passcodeEnabled do without. The
// final return is reached only by a value outside the enumeration.
std::string LockScreenError::description() const {
  switch (kind) {
    case Kind::unreadableAfter:
      return "Could not read the lock state from SpringBoard after the " + verb;
    case Kind::timedOut:
      return "SpringBoard did not answer the " + verb + " request within " + std::to_string(seconds) + " seconds";
    case Kind::unavailable:
      return "SpringBoard cannot be asked to " + verb + " the device";
    case Kind::notApplied:
      return "SpringBoard did not " + verb + " the device: it still reports it " +
             (stillLocked ? "locked" : "unlocked");
    case Kind::unreadable:
      return "Could not read the lock state from SpringBoard";
    case Kind::passcodeEnabled:
      return "The device has a passcode, which an unlock cannot enter";
  }
  return "";
}

std::optional<LockScreenStatus> SpringBoardLockScreen::currentStatus() {
  return converted(QZLockScreenClient::currentStatus());
}
std::optional<LockScreenStatus> SpringBoardLockScreen::statusAfterWaiting(bool locked, double seconds) {
  return converted(QZLockScreenClient::statusAfterWaitingForLocked(locked, seconds));
}
int SpringBoardLockScreen::lock(double seconds) { return QZLockScreenClient::lockWithTimeout(seconds); }
int SpringBoardLockScreen::requestUnlock() { return QZLockScreenClient::requestUnlock(); }

std::expected<LockScreenStatus, LockScreenError> LockScreenService::change(bool toLocked, LockScreenRuntime& runtime) {
  using Kind = LockScreenError::Kind;
  std::string verb = toLocked ? "lock" : "unlock";
  auto status = runtime.currentStatus();
  if (!status) return error(Kind::unreadable);
  // This comes before the passcode test, so unlocking a device that is already unlocked succeeds
  // even if it has a passcode.
  if (status->locked == toLocked) return *status;
  if (!toLocked && status->passcodeEnabled) return error(Kind::passcodeEnabled);
  int outcome = toLocked ? runtime.lock(requestSeconds) : runtime.requestUnlock();
  if (outcome == 1) return error(Kind::timedOut, verb, static_cast<int>(requestSeconds));
  if (outcome != 0) return error(Kind::unavailable, verb);
  // Outcome 0 only says that the request was made. The state is therefore read again, and a lock
  // request after which the device still reports locked == false ends as notApplied with
  // "unlocked" in its text.
  auto reached = runtime.statusAfterWaiting(toLocked, settleSeconds);
  if (!reached) return error(Kind::unreadableAfter, verb);
  if (reached->locked != toLocked) return error(Kind::notApplied, verb, 0, reached->locked);
  return *reached;
}

std::expected<bool, std::string> lockScreenState() {
  auto status = QZLockScreenClient::currentStatus();
  if (!status) return std::unexpected(error(LockScreenError::Kind::unreadable).error().description());
  return status->locked;
}

std::expected<bool, std::string> changeLockScreen(bool toLocked) {
  SpringBoardLockScreen runtime;
  auto reached = LockScreenService::change(toLocked, runtime);
  if (!reached) return std::unexpected(reached.error().description());
  return reached->locked;
}

}  // namespace VenmoorSupport

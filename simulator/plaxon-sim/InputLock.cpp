/*
 * Serialises input to a device in two stages: a slot shared within the process, then an exclusive
 * flock on a file per UDID. The constructor takes them in that order, and the destructor gives
 * them up in reverse. The locked file also carries a note of a pressed finger, read and written
 * through the descriptor held by the lock. A caller must ask for a stranded finger before noting
 * its own, since noting overwrites what was there.
 */
#include "plaxon-sim/InputLock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Timeout.hpp"
#include "QZControlCore/subprocess/ProcessLiveness.hpp"
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"

namespace PlaxonSim {

using QZSimulatorControl::SimulatorHIDDirection;
using QZSimulatorControl::SimulatorHIDEdge;
using QZSimulatorControl::SimulatorHIDEvent;

// All other fields are guarded by the mutex. The holder is a weak pointer so that the slot does
// not keep a request alive, while the copied id can still name it in messages after it is gone.
struct InputLock::Slot {
  std::mutex lock;
  std::condition_variable_any freed;
  bool held = false;
  /// The request that holds it, when it holds it for one.
  std::weak_ptr<Pending> holder;
  std::optional<RequestId> holderId;
};

namespace {

// Slots are created on first use and never removed, so every InputLock for a UDID meets the same
// one. The static mutex covers only the lookup, so waiting for one device does not block another.
std::shared_ptr<InputLock::Slot> slotFor(const std::string& udid) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<InputLock::Slot>> slots;
  std::lock_guard guard(lock);
  auto& slot = slots[udid];
  if (!slot) slot = std::make_shared<InputLock::Slot>();
  return slot;
}

/// What a send waiting for the slot waits for (called with its lock held).
std::string heldBy(const InputLock::Slot& slot) {
  if (!slot.holderId) return "earlier input of this plaxon-sim to end";
  // This is null once the request has been destroyed; the text then falls back to the plain form.
  auto holder = slot.holder.lock();
  auto request = "request " + slot.holderId->text() + "'s input";
  // A request that is done but still holds the slot was cut off while its
  // step was on its way to the device.
  if (holder && holder->done()) return request + ", cut off at its limit, to end";
  return request + " to end";
}

}  // namespace

InputLock::InputLock(const std::string& udid, const std::stop_token& cancel) : slot_(slotFor(udid)) {
  {
    std::unique_lock guard(slot_->lock);
    while (slot_->held) {
      // Looked at again now and then: the holder may run out of time meanwhile.
      Waiting::on(heldBy(*slot_));
      // The wait ends on release, on cancellation or after 50 ms. Since a cancelled wait can
      // return with the slot still held, the token is checked before the loop tests it again.
      slot_->freed.wait_for(guard, cancel, std::chrono::milliseconds(50), [&] { return !slot_->held; });
      QZControlCore::checkCancellation(cancel);
    }
    slot_->held = true;
    auto request = Waiting::request();
    slot_->holder = request;
    slot_->holderId = request ? std::optional(request->id()) : std::nullopt;
  }
  // The destructor does not run when a constructor throws. Without this release, later sends to
  // the device would wait for a slot that nobody frees.
  try {
    lockFile(udid, cancel);
  } catch (...) {
    leaveSlot();
    throw;
  }
}

void InputLock::lockFile(const std::string& udid, const std::stop_token& cancel) {
  std::string path;
  try {
    const auto& directory = QZSimulatorServices::VenmoorSocket::directory();
    QZSimulatorServices::VenmoorSocket::prepare(directory);
    path = directory + "/" + udid + ".input.lock";
  } catch (const std::exception& error) {
    throw HelperError::inputLockFailed(udid, error.what());
  }
  // The file is opened without truncation because it may hold the note of a server that is gone.
  // Close-on-exec keeps child programs from inheriting the descriptor and with it the flock, and a
  // symbolic link at the path is refused.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw HelperError::inputLockFailed(udid, path + ": " + std::strerror(errno));
  Waiting::on("its input from another plaxon-sim to end");
  // A blocking flock could not watch the stop token, so the lock is tried without blocking, with a
  // short sleep between tries.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // The message is built before the close, which may change errno.
      auto reason = path + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      throw HelperError::inputLockFailed(udid, reason);
    }
    // A cancelled sleep throws out of the constructor, so the descriptor has to be closed here or
    // it would leak.
    try {
      QZControlCore::sleepFor(0.005, cancel);
    } catch (...) {
      ::close(fd_);
      fd_ = -1;
      throw;
    }
  }
}

void InputLock::leaveSlot() {
  {
    std::lock_guard guard(slot_->lock);
    slot_->held = false;
    slot_->holder.reset();
    slot_->holderId.reset();
  }
  // Notifying after the mutex is released lets a woken waiter take it at once.
  slot_->freed.notify_all();
}

InputLock::~InputLock() {
  // Closing the descriptor drops the flock. Doing so before the slot is freed means the next send
  // of this process does not find the file still locked by this one.
  if (fd_ >= 0) ::close(fd_);
  leaveSlot();
}

std::optional<SimulatorHIDEvent> InputLock::strandedFinger() const {
  if (fd_ < 0) return std::nullopt;
  char buffer[256];
  // Reading at offset 0 leaves the file position alone. An empty file and a read error both count
  // as no note.
  auto n = ::pread(fd_, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  std::istringstream note(std::string(buffer, static_cast<std::size_t>(n)));
  long pid = 0;
  std::string kind;
  // For "4711 touch 100 200 0" a lift at (100, 200) with edge 0 is returned, but only when process
  // 4711 is no longer running. A note with this process's own pid is not stranded, and an
  // incomplete one is ignored.
  if (!(note >> pid >> kind) || pid <= 0 || pid == ::getpid() || QZControlCore::processRuns(static_cast<pid_t>(pid)))
    return std::nullopt;
  double a = 0, b = 0, c = 0, d = 0;
  if (kind == "touch") {
    std::uint32_t edge = 0;
    if (!(note >> a >> b >> edge)) return std::nullopt;
    return SimulatorHIDEvent(SimulatorHIDEvent::Touch{SimulatorHIDDirection::up, a, b, SimulatorHIDEdge(edge)});
  }
  if (kind == "fingers" && note >> a >> b >> c >> d)
    return SimulatorHIDEvent(SimulatorHIDEvent::TwoFingerTouch{SimulatorHIDDirection::up, {a, b}, {c, d}});
  return std::nullopt;
}

// The file is emptied before each write, so a shorter note cannot keep the tail of a longer one.
// No lift, or an event that is not a touch, leaves it empty.
void InputLock::noteFinger(const std::optional<SimulatorHIDEvent>& lift) {
  if (fd_ < 0) return;
  std::string note;
  if (lift) {
    if (const auto* touch = std::get_if<SimulatorHIDEvent::Touch>(&lift->value())) {
      // The pid comes first so that a later server can tell whether the writer still runs. The
      // field order must match what strandedFinger reads.
      note =
          fmt::format("{} touch {} {} {}\n", ::getpid(), touch->x, touch->y, static_cast<std::uint32_t>(touch->edge));
    } else if (const auto* two = std::get_if<SimulatorHIDEvent::TwoFingerTouch>(&lift->value())) {
      note = fmt::format("{} fingers {} {} {} {}\n", ::getpid(), two->finger1.x, two->finger1.y, two->finger2.x,
                         two->finger2.y);
    }
  }
  // The note is a hint for the next server: a failed write loses nothing else.
  if (::ftruncate(fd_, 0) != 0 || note.empty()) return;
  [[maybe_unused]] auto written = ::pwrite(fd_, note.data(), note.size(), 0);
}

}  // namespace PlaxonSim

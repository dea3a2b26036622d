// The one way into a SessionCore. The core is entered from two kinds of
// thread: the session's strand (its task, its pty reader, the handlers they
// post) and, while the task serves, a connection's thread applying an
// attachment's command at once (a keystroke then reaches the program
// without a hand-over). Either way it is entered through a CoreGate::Access,
// which holds the gate's lock for as long as it lives; SessionCore is reached
// through nothing else, and functions that act on the core take an Access,
// so a caller cannot forget the lock. The task lives in task.cpp.
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>

namespace plaxon::session {

class SessionCore;

class CoreGate {
 public:
  /// The core, under the gate's lock. Never held across a suspension.
  class Access {
   public:
    SessionCore& operator*() const noexcept { return *core_; }
    SessionCore* operator->() const noexcept { return core_; }
    /// Opens or closes entry from other threads (enter_if_serving).
    void set_serving(bool serving) const noexcept { gate_->serving_ = serving; }

   private:
    friend class CoreGate;
    Access(CoreGate& gate, std::unique_lock<std::mutex> lock) noexcept
        : lock_(std::move(lock)), gate_(&gate), core_(gate.core_.get()) {}
    std::unique_lock<std::mutex> lock_;
    CoreGate* gate_;
    SessionCore* core_;
  };

  explicit CoreGate(std::unique_ptr<SessionCore> core) noexcept : core_(std::move(core)) {}
  ~CoreGate();
  CoreGate(const CoreGate&) = delete;
  CoreGate& operator=(const CoreGate&) = delete;

  /// On the session's strand (or before its task starts): waits for the
  /// lock. The core must not have been closed.
  Access enter_on_strand() {
    Access access(*this, std::unique_lock(mutex_));
    assert(access.core_ != nullptr);
    return access;
  }

  /// From any thread: the core while its task serves; none otherwise (the
  /// caller queues its command for the task instead).
  std::optional<Access> enter_if_serving() {
    std::unique_lock lock(mutex_);
    if (!serving_ || !core_) return std::nullopt;
    return Access(*this, std::move(lock));
  }

  /// Destroys the core (under the lock); later entries find none.
  void close();

 private:
  std::mutex mutex_;
  std::unique_ptr<SessionCore> core_;
  bool serving_ = false;
};

}  // namespace plaxon::session

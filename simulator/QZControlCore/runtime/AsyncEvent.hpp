// AsyncEvent<T>: a one-shot value or error that any number of parties wait
// for. The first resolution (happen or fail) wins for good; later ones are
// ignored. Waiters are blocked threads (wait, waitIgnoringCancellation) or
// callbacks (whenResolved); each is resumed exactly once, by the resolution
// or by its own cancellation, and always outside the event's lock.
// Events are shared by reference: create them with std::make_shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/PollDeadline.hpp"
#include "QZControlCore/runtime/Timeout.hpp"

namespace QZControlCore {

template <class T>
class AsyncEvent {
 public:
  /// The stored value: T, or std::monostate for AsyncEvent<void>.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::expected<Value, std::exception_ptr>;
  using Callback = std::function<void(const Outcome&)>;

  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  bool hasHappened() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  /// The outcome once resolved, else nothing.
  std::optional<Outcome> result() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  /// The number of registered waiters (blocked threads and callbacks).
  std::size_t waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  void happen(Value value) requires(!std::is_void_v<T>) { resolve(Outcome(std::move(value))); }
  void happen() requires std::is_void_v<T> { resolve(Outcome(std::monostate{})); }
  void fail(std::exception_ptr error) { resolve(Outcome(std::unexpected(std::move(error)))); }
  template <class E>
  void fail(E error) requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) {
    fail(std::make_exception_ptr(std::move(error)));
  }

  /// Blocks until resolved; throws the stored error, or CancellationError when
  /// `cancel` is stopped first (the waiter is then removed). A resolved event
  /// always delivers its outcome, even to a cancelled caller.
  T wait(std::stop_token cancel = {}) { return deliver(block(cancel, std::nullopt, true)); }

  /// Blocks until resolved; cancellation has no effect.
  T waitIgnoringCancellation() { return deliver(block({}, std::nullopt, false)); }

  /// Blocks at most `seconds` ignoring cancellation; nothing when the limit
  /// passes first (the waiter is removed).
  std::optional<Value> waitIgnoringCancellation(double seconds) {
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    auto outcome = block({}, std::chrono::steady_clock::now() + limit, false);
    if (!outcome) return std::nullopt;
    if (!*outcome) std::rethrow_exception(outcome->error());
    return std::move(**outcome);
  }

  /// wait() under a time limit; throws PollTimeoutError naming `waitingFor`
  /// when the limit passes first.
  T wait(double timeout, std::string waitingFor, std::stop_token cancel = {}) {
    return withTimeout(
        timeout, [&] { return PollTimeoutError(PollDeadline(timeout, waitingFor)); },
        [this](std::stop_token token) { return wait(token); }, cancel);
  }

  /// Calls `callback` with the outcome once resolved: at once (on this
  /// thread) when already resolved, else on the resolving thread. Callbacks
  /// must not block or throw.
  void whenResolved(Callback callback) {
    std::unique_lock lock(mutex_);
    if (outcome_) {
      Outcome copy = *outcome_;
      lock.unlock();
      callback(copy);
      return;
    }
    waiters_.emplace(nextId_++, Entry{std::move(callback)});
  }

 private:
  struct Blocked {
    std::optional<Outcome> outcome;
  };
  using Entry = std::variant<Blocked*, Callback>;

  void resolve(Outcome outcome) {
    std::map<std::uint64_t, Entry> taken;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
      taken.swap(waiters_);
      for (auto& [id, entry] : taken) {
        if (auto blocked = std::get_if<Blocked*>(&entry)) (*blocked)->outcome = *outcome_;
      }
    }
    wake_.notify_all();
    for (auto& [id, entry] : taken) {
      if (auto callback = std::get_if<Callback>(&entry)) (*callback)(*outcome_);
    }
  }

  // Nothing when the deadline passed or cancel was stopped first (the latter
  // raised when `raiseOnCancel`).
  std::optional<Outcome> block(std::stop_token cancel, std::optional<std::chrono::steady_clock::time_point> deadline,
                               bool raiseOnCancel) {
    Blocked self;
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return *outcome_;
      if (raiseOnCancel && cancel.stop_requested()) throw CancellationError();
      id = nextId_++;
      waiters_.emplace(id, Entry{&self});
    }
    bool cancelled = false;
    auto leave = [&] {
      std::lock_guard lock(mutex_);
      if (waiters_.erase(id) > 0) cancelled = true;
    };
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (raiseOnCancel)
      onStop.emplace(cancel, std::function<void()>([&] {
                       leave();
                       wake_.notify_all();
                     }));
    std::optional<Outcome> outcome;
    {
      std::unique_lock lock(mutex_);
      auto done = [&] { return self.outcome.has_value() || cancelled; };
      if (deadline) {
        if (!wake_.wait_until(lock, *deadline, done)) {
          lock.unlock();
          leave();
          lock.lock();
        }
      } else {
        wake_.wait(lock, done);
      }
      outcome = self.outcome;
    }
    onStop.reset();
    if (!outcome && cancelled && raiseOnCancel && cancel.stop_requested()) throw CancellationError();
    return outcome;
  }

  T deliver(std::optional<Outcome> outcome) {
    if (!*outcome) std::rethrow_exception(outcome->error());
    if constexpr (!std::is_void_v<T>) return std::move(**outcome);
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Outcome> outcome_;
  std::map<std::uint64_t, Entry> waiters_;
  std::uint64_t nextId_ = 1;
};

template <class T>
using AsyncEventPtr = std::shared_ptr<AsyncEvent<T>>;

}  // namespace QZControlCore

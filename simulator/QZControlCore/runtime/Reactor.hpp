// The one reactor thread of the simulator side: epoll over descriptors
// (pipes, sockets, pidfds) and a timer list. Callbacks run on the reactor
// thread and must only record state, resolve events or post work to a
// SerialQueue; they never block.
#pragma once

#include <cstdint>
#include <functional>

namespace QZControlCore {

class Reactor {
 public:
  using Id = std::uint64_t;
  enum class Interest { readable, writable };

  /// The process-wide reactor, started on first use and never stopped.
  static Reactor& shared();

  /// Calls `callback` once, `seconds` from now (at once when not positive).
  Id addTimer(double seconds, std::function<void()> callback);
  /// True when the timer was removed before it fired.
  bool cancelTimer(Id id);

  /// Calls `callback` once when `fd` becomes ready (or has an error or hang-up).
  /// The reactor watches its own duplicate of `fd`, so the caller may close
  /// `fd` at any time. Fails with PosixError when the descriptor cannot be
  /// watched.
  Id watch(int fd, Interest interest, std::function<void()> callback);
  /// True when the watch was removed before it fired.
  bool unwatch(Id id);

  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

 private:
  Reactor();
  struct State;
  State* state_;
  void run();
};

}  // namespace QZControlCore

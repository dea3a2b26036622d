// SimulatorSharedConnection: one connection attempt shared by every caller.
// The first caller starts the attempt in a background task; later and
// concurrent callers wait for the same attempt; a successful attempt is kept
// and reused, a failed one is forgotten so the next call tries afresh.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "QZControlCore/runtime/AsyncEvent.hpp"

namespace QZSimulatorControl {

template <class T>
class SimulatorSharedConnection : public std::enable_shared_from_this<SimulatorSharedConnection<T>> {
 public:
  using Attempt = std::shared_ptr<QZControlCore::AsyncEvent<T>>;
  using Connect = std::function<T()>;

  static std::shared_ptr<SimulatorSharedConnection> make(Connect connect) {
    return std::shared_ptr<SimulatorSharedConnection>(new SimulatorSharedConnection(std::move(connect)));
  }

  /// The attempt's value; throws its error, or CancellationError when the
  /// caller stops waiting (the attempt carries on).
  T connection(std::stop_token cancel = {}) {
    Attempt attempt;
    {
      std::lock_guard guard(lock_);
      if (!attempt_) {
        attempt_ = std::make_shared<QZControlCore::AsyncEvent<T>>();
        start(attempt_);
      }
      attempt = attempt_;
    }
    return attempt->wait(cancel);
  }

  /// The current attempt (may be null), forgotten.
  Attempt reset() {
    std::lock_guard guard(lock_);
    return std::exchange(attempt_, nullptr);
  }

 private:
  explicit SimulatorSharedConnection(Connect connect) : connect_(std::move(connect)) {}

  // A failed attempt is cleared by its own task, so a caller that stopped
  // waiting cannot leave it behind.
  void start(const Attempt& attempt) {
    std::thread([self = this->shared_from_this(), attempt] {
      try {
        attempt->happen(self->connect_());
      } catch (...) {
        {
          std::lock_guard guard(self->lock_);
          if (self->attempt_ == attempt) self->attempt_ = nullptr;
        }
        attempt->fail(std::current_exception());
      }
    }).detach();
  }

  Connect connect_;
  std::mutex lock_;
  Attempt attempt_;
};

}  // namespace QZSimulatorControl

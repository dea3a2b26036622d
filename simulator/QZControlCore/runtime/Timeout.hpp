// withTimeout: the one way to put a time limit on a blocking operation.
// The operation runs on the caller's thread with a stop token that is stopped
// when the limit passes or when the caller's own token is stopped; whichever
// of the operation and the timer finishes first decides the outcome.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Reactor.hpp"

namespace QZControlCore {

/// Runs `operation(stopToken)` under a limit of `seconds`. Returns its value
/// or rethrows its exception when it finishes first; when the limit passes
/// first, its token is stopped and, once it has returned, the exception
/// `orThrow()` returns is thrown. A limit of 0 or less starts the operation
/// with its token already stopped: only an operation that is already done
/// wins. Stopping `cancel` stops the operation too.
template <class OrThrow, class Operation>
auto withTimeout(double seconds, OrThrow&& orThrow, Operation&& operation, std::stop_token cancel = {})
    -> std::invoke_result_t<Operation, std::stop_token> {
  using Result = std::invoke_result_t<Operation, std::stop_token>;
  enum : int { undecided, operationFirst, timerFirst };
  std::stop_source inner;
  auto decided = std::make_shared<std::atomic<int>>(undecided);
  std::stop_callback link(cancel, [&inner] { inner.request_stop(); });
  Reactor::Id timer = 0;
  if (seconds > 0) {
    timer = Reactor::shared().addTimer(seconds, [decided, inner]() mutable {
      int expected = undecided;
      if (decided->compare_exchange_strong(expected, timerFirst)) inner.request_stop();
    });
  } else {
    inner.request_stop();
  }
  auto finishFirst = [&] {
    int expected = undecided;
    bool first = decided->compare_exchange_strong(expected, operationFirst);
    if (timer != 0) Reactor::shared().cancelTimer(timer);
    return first;
  };
  if constexpr (std::is_void_v<Result>) {
    try {
      operation(inner.get_token());
    } catch (const CancellationError&) {
      if (!finishFirst() || seconds <= 0) throw orThrow();
      throw;
    } catch (...) {
      if (!finishFirst()) throw orThrow();
      throw;
    }
    if (!finishFirst() && seconds > 0) throw orThrow();
  } else {
    std::optional<Result> value;
    try {
      value.emplace(operation(inner.get_token()));
    } catch (const CancellationError&) {
      if (!finishFirst() || seconds <= 0) throw orThrow();
      throw;
    } catch (...) {
      if (!finishFirst()) throw orThrow();
      throw;
    }
    if (!finishFirst() && seconds > 0) throw orThrow();
    return std::move(*value);
  }
}

/// Sleeps `seconds` (nothing when not positive); throws CancellationError
/// when `cancel` is stopped first.
void sleepFor(double seconds, std::stop_token cancel = {});

}  // namespace QZControlCore

// Every thread the product starts is started here. A start that finds no
// memory or no room for another thread is an Error in the words of
// shortage.hpp ("out of memory", "could not start a thread: …"), never an
// exception: each caller decides what a thread it cannot have costs (a
// refusal, the work done in place, the next try). While a handoff's way
// back is armed, the daemon gives each new thread its own alternate signal
// stack (daemon/give_back.cpp, under pthread_create itself).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace plaxon {

/// The Error of a thread start that threw (std::system_error or
/// std::bad_alloc); any other exception is rethrown.
Error thread_start_error(const std::exception_ptr& error);

/// `body` on a new thread, as `Thread` (std::thread or std::jthread). A
/// `body` passed as an lvalue is copied, so the caller still has it when
/// the start fails.
template <class Thread = std::thread, class F>
Result<Thread> start_thread(F&& body) {
  try {
    return Result<Thread>(std::in_place, std::forward<F>(body));
  } catch (...) {
    return std::unexpected(thread_start_error(std::current_exception()));
  }
}

/// The same for a thread nobody joins.
template <class F>
Status start_detached(F&& body) {
  auto thread = start_thread(std::forward<F>(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

/// `run(arg)` on a new joinable thread with a stack of `stack_bytes`; the
/// caller keeps `arg` when the start fails.
Result<pthread_t> start_thread_with_stack(std::size_t stack_bytes, void* (*run)(void*), void* arg);

}  // namespace plaxon

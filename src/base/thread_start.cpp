/*
 * Turns failed thread starts into Error values, whether the failure came as an exception or as a
 * pthread return code.
 */
#include "base/thread_start.hpp"

#include <cstring>
#include <new>
#include <system_error>

#include "base/shortage.hpp"

namespace plaxon {

namespace {

Error no_thread(int err) { return Error("could not start a thread: " + std::system_category().message(err)); }

}  // namespace

// The pointer must hold an exception, as it is rethrown unconditionally; types not caught here
// travel on to the caller.
Error thread_start_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::system_error& e) {
    return no_thread(e.code().value());
  }
  return Error("could not start a thread");  // not reached: any other exception goes on
}

Result<pthread_t> start_thread_with_stack(std::size_t stack_bytes, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(no_thread(rc));
  // pthread calls return their error number, so rc carries the first failure past the skipped
  // creation to the one check after cleanup.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t id{};
  if (rc == 0) rc = pthread_create(&id, &attr, run, arg);
  // The attributes are released on success and failure alike; a created thread no longer needs
  // them.
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(no_thread(rc));
  return id;
}

}  // namespace plaxon

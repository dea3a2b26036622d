/*
 * Rethrows a captured exception to sort it by type: out of memory, a thread that could not start,
 * or anything else. Both public functions share the two error-code tests, which accept only the
 * try-again and not-enough-memory codes; one answers in words, the other with yes or no.
 */
#include "base/shortage.hpp"

#include <new>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace plaxon {

namespace {

// A thread start that found no room for its stack or was over the thread
// limit.
bool thread_start_code(const std::error_code& code) {
  return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
}

// asio's own thread starts (a thread_pool's) throw boost's system_error.
bool thread_start_code(const boost::system::error_code& code) {
  return code == boost::system::errc::resource_unavailable_try_again || code == boost::system::errc::not_enough_memory;
}

}  // namespace

std::optional<std::string> shortage_text(const std::exception_ptr& error) {
  // std::rethrow_exception needs a non-null pointer, so an absent error is answered first.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return std::string("out of memory");
  } catch (const std::system_error& e) {
    // Any other code falls out of the handler to the nullopt at the end.
    if (thread_start_code(e.code())) return "could not start a thread: " + e.code().message();
  } catch (const boost::system::system_error& e) {
    if (thread_start_code(e.code())) return "could not start a thread: " + e.code().message();
  } catch (...) {}
  return std::nullopt;
}

// Builds no text, so its catch list has to change together with that of shortage_text.
bool is_shortage(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& e) {
    return thread_start_code(e.code());
  } catch (const boost::system::system_error& e) {
    return thread_start_code(e.code());
  } catch (...) {}
  return false;
}

}  // namespace plaxon

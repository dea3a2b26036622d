// A request that could not get memory or a thread is refused in these
// words, at the boundary where it was taken (a request, a frame read, a
// handler on an event loop); the rest of the process serves on.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace plaxon {

/// "out of memory" for std::bad_alloc, "could not start a thread: {}" for
/// the std::system_error a thread start throws; none for any other
/// exception.
std::optional<std::string> shortage_text(const std::exception_ptr& error);

/// Whether `error` is one that shortage_text names.
bool is_shortage(const std::exception_ptr& error);

}  // namespace plaxon

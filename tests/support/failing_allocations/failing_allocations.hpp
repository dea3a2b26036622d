// A shortage made certain: operator new of a program that links this fails
// on demand, on the thread that asked.
#pragma once

#include <cstddef>

namespace plaxon::test {

/// The next `count` allocations of this thread fail (std::bad_alloc), once
/// the `skip` before them have been made. With `at_least`, only those of
/// that many bytes or more count: Boost.Asio's own small allocations, some
/// of which it cannot survive failing, are then left alone.
void fail_allocations(int count, int skip = 0, std::size_t at_least = 0);
/// Failures still to come on this thread.
int allocations_to_fail();

}  // namespace plaxon::test

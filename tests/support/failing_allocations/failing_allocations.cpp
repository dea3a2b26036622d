/*
 * Replaces the global allocation operators with malloc and free plus a countdown that makes chosen
 * allocations throw. The array and nothrow forms of new shown here go through the plain one, so
 * they use up the same thread-local counts; with those at zero, allocation behaves normally.
 */
#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace plaxon::test {
namespace {

thread_local int skipping = 0;
thread_local int failing = 0;
thread_local std::size_t smallest = 0;

}  // namespace

// Replaces any earlier setting. With count 2, skip 1 and at_least 100, requests of 50, 200, 300,
// 400 and 500 bytes go: 50 uncounted, 200 skipped, 300 and 400 fail, 500 succeeds.
void fail_allocations(int count, int skip, std::size_t at_least) {
  skipping = skip;
  failing = count;
  smallest = at_least;
}

int allocations_to_fail() { return failing; }

}  // namespace plaxon::test

void* operator new(std::size_t size) {
  using namespace plaxon::test;
  if (failing > 0 && size >= smallest) {
    if (skipping > 0) {
      --skipping;
    } else {
      --failing;
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which would look like a shortage, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The rest of the family, so that whatever allocates through one form frees
// through its pair (the sanitizers tell the forms apart).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#include "session/model/stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace plaxon::session::model {

namespace {

// Kept below this call's frame for the calls it makes.
constexpr std::uintptr_t kMargin = 1024;

// The lowest address of the calling thread's stack, looked up once; 0
// where it cannot be known.
std::uintptr_t stack_low() {
#ifdef __GLIBC__
  thread_local std::uintptr_t low = 0;
  if (low != 0) return low;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
  pthread_attr_destroy(&attr);
  return low;
#else
  return 0;
#endif
}

}  // namespace

void release_unused_stack() {
  const std::uintptr_t low = stack_low();
  if (low == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t begin = (low + page - 1) & ~(page - 1);
  const std::uintptr_t end = (here - kMargin) & ~(page - 1);
  if (here > kMargin && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace plaxon::session::model

#include "daemon/memory_return.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace plaxon::daemon {

namespace {

std::atomic<std::size_t> freed_since_trim{0};
std::atomic<bool> trimming{false};

}  // namespace

// glibc gives each new thread its own malloc arena, up to eight per core,
// and an arena keeps what its thread freed: with a model thread per session
// every idle session would hold one. One arena per core keeps allocation
// parallel without an arena per session.
void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<long>(cores, 1, 64)));
}

void note_freed(std::size_t bytes) {
  if (freed_since_trim.fetch_add(bytes) + bytes < kTrimAfterFreed) return;
  if (trimming.exchange(true)) return;
  freed_since_trim.store(0);
  std::thread([] {
    ::malloc_trim(0);
    trimming.store(false);
  }).detach();
}

}  // namespace plaxon::daemon

#include "daemon/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <thread>

namespace plaxon::daemon {

namespace {

std::atomic<std::size_t> freed_since_trim{0};
std::atomic<bool> trimming{false};

}  // namespace

void tune_allocator() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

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

#include "daemon/memory_return.hpp"

#include <malloc.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "base/thread_start.hpp"
#include "session/chunk_pool.hpp"

namespace plaxon::daemon {

namespace {

std::atomic<std::size_t> freed_since_trim{0};
std::atomic<bool> trimming{false};
std::atomic<std::size_t> open_connections{0};
std::atomic<std::size_t> closed_since_trim{0};
std::atomic<std::uint64_t> quiet_generation{0};

// Off the caller's thread: a trim walks every arena.
void trim_now() {
  if (trimming.exchange(true)) return;
  freed_since_trim.store(0);
  const Status started = start_detached([] {
    ::malloc_trim(0);
    trimming.store(false);
  });
  if (!started) trimming.store(false);  // no thread to spare: the next trim tries again
}

}  // namespace

// glibc gives each new thread its own malloc arena, up to eight per core,
// and an arena keeps what its thread freed: with a model thread per session
// every idle session would hold one. One arena per core keeps allocation
// parallel without an arena per session.
//
// Buffers of a connection's life (queues grown while a client attaches,
// replies, frames) freed among a session's lasting small records leave
// holes a trim cannot return; mapped on their own from kMapFromBytes, they
// go back whole when freed. The read buffers of program output are pooled,
// so mapping them costs a flood nothing.
constexpr long kArenas = 4;

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapFromBytes));
  // Each arena reserves 64 MiB of address space; four serve the lanes and
  // the model threads as fast as one per processor did.
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<long>(cores, 1, kArenas)));
}

// Each thread's cache keeps up to seven freed blocks of every small size
// out of its arena, and with a model thread per session those held blocks
// leave holes in every arena: off, an idle session holds about 12 KiB less.
// Only a tunable read at exec turns it off.
void restart_with_tuned_allocator(char** argv) {
#ifdef __GLIBC__
  constexpr const char* kTunables = "GLIBC_TUNABLES";
  constexpr const char* kCacheOff = "glibc.malloc.tcache_count=0";
  // The user's own tunables across the start: "=" and their value, or "-".
  constexpr const char* kSaved = "PLAXOND_SAVED_TUNABLES";
  auto put_back = [&](const char* saved) {
    if (saved[0] == '=')
      ::setenv(kTunables, saved + 1, 1);
    else
      ::unsetenv(kTunables);
    ::unsetenv(kSaved);
  };
  if (const char* saved = std::getenv(kSaved)) {
    const std::string value = saved;
    put_back(value.c_str());
    // Started from /proc/self/exe, the process would be named "exe".
    const std::string_view program = argv[0] ? argv[0] : "plaxond";
    const std::string name(program.substr(program.rfind('/') + 1));
    ::prctl(PR_SET_NAME, name.c_str());
    return;
  }
  const char* own = std::getenv(kTunables);
  // Caches the user set themselves, or a preloaded library (a heap profiler,
  // a checker), leave the process as it was started.
  if ((own && std::strstr(own, "glibc.malloc.tcache_count")) || std::getenv("LD_PRELOAD")) return;
  const std::string saved = own ? std::string("=") + own : std::string("-");
  // Ours first: glibc may cut the variable short at a tunable it rejects.
  const std::string tuned = own && *own ? std::string(kCacheOff) + ":" + own : std::string(kCacheOff);
  ::setenv(kSaved, saved.c_str(), 1);
  ::setenv(kTunables, tuned.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  put_back(saved.c_str());  // not started again: on with the caches
#else
  (void)argv;
#endif
}

void note_freed(std::size_t bytes) {
  if (freed_since_trim.fetch_add(bytes) + bytes < kTrimAfterFreed) return;
  trim_now();
}

void connection_opened() {
  open_connections.fetch_add(1);
  quiet_generation.fetch_add(1);  // a pending idle trim waits for the next quiet
}

void connection_closed(const boost::asio::any_io_executor& executor) {
  const bool last = open_connections.fetch_sub(1) == 1;
  // Many connections ending while others stay open free as much.
  const bool many = closed_since_trim.fetch_add(1) + 1 >= kTrimAfterClosed;
  if (!last && !many) return;
  closed_since_trim.store(0);
  trim_when_quiet(executor);
}

void trim_when_quiet(const boost::asio::any_io_executor& executor) {
  const std::uint64_t generation = quiet_generation.fetch_add(1) + 1;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::milliseconds(kIdleTrimMillis));
  timer->async_wait([timer, generation](const boost::system::error_code& ec) {
    if (ec || quiet_generation.load() != generation) return;
    session::ChunkPool::shared()->release_kept();
    trim_now();
  });
}

}  // namespace plaxon::daemon

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "session/model/loop.hpp"
#include "log/log.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {
namespace {

// Deepest use: a snapshot or repaint (heap buffers) and libpng's decoder.
constexpr std::size_t kStackBytes = 256 * 1024;

// glibc gives each new thread its own malloc arena, up to eight per core,
// and an arena keeps what its thread freed: with a model thread per
// session, every idle session would hold one. One arena per core keeps
// allocation parallel across cores without an arena per session.
void share_malloc_arenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<long>(cores, 1, 64)));
  });
}

// std::thread takes no attributes, so the process default is swapped for
// the creation; only model threads are made here, and each swap is undone
// before the lock is released. A thread created elsewhere in that moment
// gets the small stack too, which is still ample for this daemon's threads.
template <typename F>
std::thread thread_with_small_stack(F&& body) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  pthread_attr_t saved, small;
  if (pthread_getattr_default_np(&saved) != 0) return std::thread(std::forward<F>(body));
  bool swapped = false;
  if (pthread_attr_init(&small) == 0) {
    swapped = pthread_attr_setstacksize(&small, kStackBytes) == 0 && pthread_setattr_default_np(&small) == 0;
    pthread_attr_destroy(&small);
  }
  struct Restore {
    pthread_attr_t* saved;
    bool swapped;
    ~Restore() {
      if (swapped) pthread_setattr_default_np(saved);
      pthread_attr_destroy(saved);
    }
  } restore{&saved, swapped};
  return std::thread(std::forward<F>(body));
}

}  // namespace

Result<ModelThread> spawn_model_thread(ModelStart start) {
  auto [tx, rx] = make_queue<VtRequest>();
  // Read here: the environment is not read from other threads.
  const std::uint32_t keyframe_every = keyframe_every_from(std::getenv("PLAXOND_KEYFRAME_EVERY"));
  ModelThread out;
  share_malloc_arenas();
  try {
    out.thread = thread_with_small_stack(
        [start = std::move(start), rx = std::move(rx), keyframe_every]() mutable {
          run_model_loop(std::move(start), std::move(rx), keyframe_every);
        });
  } catch (const std::system_error& e) {
    return fail("spawning VT sidecar thread: {}", e.code().message());
  }
  out.requests = std::move(tx);
  return out;
}

bool seed_input_state(SharedInputState& state, const std::optional<protocol::Bytes>& snapshot,
                      std::span<const SharedBytes> ring, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(state.mutex);
  if (snapshot) {
    auto decoded = vt::snapshot::decode(
        std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size()));
    if (decoded) {
      vt::sync_input_encoders(state.encoders, decoded->input_modes());
      return true;
    }
    log::print("plaxond: carried VT snapshot undecodable, replaying the ring: {}\n", decoded.error().to_string());
  }
  auto scratch = vt::Terminal::create(cols, rows);
  if (!scratch) return false;
  for (const auto& chunk : ring)
    if (chunk)
      scratch->feed(std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size()));
  vt::sync_input_encoders(state.encoders, scratch->input_modes());
  return false;
}

}  // namespace plaxon::session::model

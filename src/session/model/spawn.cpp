/*
 * Starts the thread that runs the model loop and prepares the input encoders a session begins
 * with. Spawning creates the request queue, moves its receiving end and the start data into a heap
 * object for the thread, and returns the sending end with the thread handle and the shared state.
 * Seeding reports whether the carried snapshot decoded, which tells the caller whether the ring
 * has to be replayed.
 */
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/thread_start.hpp"
#include "log/log.hpp"
#include "session/model/loop.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {
namespace {

// The thread's own stack, as large as a process's default: libvterm's
// scrolling under a flood went past 256 KiB and crashed the daemon. Only
// the pages a thread touches count against memory.
constexpr std::size_t kStackBytes = 8 * 1024 * 1024;

struct ThreadBody {
  ModelStart start;
  QueueReceiver<VtRequest> requests;
  std::shared_ptr<ModelShare> share;
};

void* run_thread(void* arg) {
  // Takes back the ownership given up at the start, so the body is freed when the loop returns.
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  run_model_loop(std::move(body->start), std::move(body->requests), std::move(body->share));
  return nullptr;
}

Result<ModelThreadHandle> start_model_thread(std::unique_ptr<ThreadBody> body) {
  // The body stays owned here until the start succeeds, so a failure frees it. Afterwards the
  // thread may already have deleted it, so it must not be touched again; release() only forgets
  // the pointer.
  PLAXON_TRY_ASSIGN(const pthread_t id, start_thread_with_stack(kStackBytes, run_thread, body.get()));
  body.release();  // the thread owns it now
  return ModelThreadHandle(id);
}

}  // namespace

Result<ModelThread> spawn_model_thread(ModelStart start) {
  auto [tx, rx] = make_queue<VtRequest>();
  ModelThread out;
  out.share = std::make_shared<ModelShare>();
  auto thread =
      start_model_thread(std::make_unique<ThreadBody>(ThreadBody{std::move(start), std::move(rx), out.share}));
  if (!thread) return fail("spawning VT sidecar thread: {}", thread.error().to_string());
  out.thread = std::move(*thread);
  out.requests = std::move(tx);
  return out;
}

bool seed_input_state(SharedInputState& state, const std::optional<protocol::Bytes>& snapshot,
                      std::span<const SharedBytes> ring, std::uint16_t rows, std::uint16_t cols) {
  // Held through the decoding or the whole replay, so other holders of this mutex never see
  // half-seeded encoders.
  std::lock_guard lock(state.mutex);
  if (snapshot) {
    auto decoded =
        vt::snapshot::decode(std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size()));
    if (decoded) {
      vt::sync_input_encoders(state.encoders, decoded->input_modes());
      return true;
    }
    log::print("plaxond: carried VT snapshot undecodable, replaying the ring: {}\n", decoded.error().to_string());
  }
  // This terminal exists only to learn the input modes the ring leaves behind. The result is false
  // either way, since the model itself still needs the ring.
  auto scratch = vt::Terminal::create(cols, rows);
  if (!scratch) return false;
  for (const auto& chunk : ring)
    if (chunk) scratch->feed(std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size()));
  vt::sync_input_encoders(state.encoders, scratch->input_modes());
  return false;
}

}  // namespace plaxon::session::model

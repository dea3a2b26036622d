#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "session/model/loop.hpp"
#include "log/log.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {

Result<ModelThread> spawn_model_thread(ModelStart start) {
  auto [tx, rx] = make_queue<VtRequest>();
  // Read here: the environment is not read from other threads.
  const std::uint32_t keyframe_every = keyframe_every_from(std::getenv("PLAXOND_KEYFRAME_EVERY"));
  ModelThread out;
  try {
    out.thread = std::thread(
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

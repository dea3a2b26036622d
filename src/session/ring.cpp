// Replay ring (see ring.hpp).
#include "session/ring.hpp"

namespace plaxon::session {

// Appends non-empty chunks and evicts the oldest beyond kCapacity; eviction clears
// reconstructs_screen_ but leaves stream_offset_ counting all bytes appended.
void ReplayRing::append(Chunk chunk) {
  if (!chunk || chunk->empty()) return;
  length_ += chunk->size();
  stream_offset_ += chunk->size();
  chunks_.push_back(std::move(chunk));
  while (length_ > kCapacity) {
    length_ -= chunks_.front()->size();
    chunks_.pop_front();
    reconstructs_screen_ = false;
  }
}

}  // namespace plaxon::session

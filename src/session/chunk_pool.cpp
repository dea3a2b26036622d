#include "session/chunk_pool.hpp"

namespace plaxon::session {

const std::shared_ptr<ChunkPool>& ChunkPool::shared() {
  static const std::shared_ptr<ChunkPool> pool = make();
  return pool;
}

std::unique_ptr<std::vector<std::uint8_t>> ChunkPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      auto buffer = std::move(free_.back());
      free_.pop_back();
      buffer->resize(kBufferBytes);
      return buffer;
    }
  }
  return std::make_unique<std::vector<std::uint8_t>>(kBufferBytes);
}

Chunk ChunkPool::chunk_of(std::unique_ptr<std::vector<std::uint8_t>>& buffer, std::size_t n) {
  if (n < kBufferBytes) return std::make_shared<const std::vector<std::uint8_t>>(buffer->begin(), buffer->begin() + n);
  buffer->resize(n);
  std::weak_ptr<ChunkPool> pool = weak_from_this();
  return Chunk(buffer.release(), [pool](const std::vector<std::uint8_t>* held) {
    auto* mutable_held = const_cast<std::vector<std::uint8_t>*>(held);
    if (auto owner = pool.lock())
      owner->give_back(mutable_held);
    else
      delete mutable_held;
  });
}

void ChunkPool::give_back(std::vector<std::uint8_t>* buffer) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
  std::lock_guard lock(mutex_);
  if (free_.size() < kKeep) free_.push_back(std::move(owned));
}

void ChunkPool::release_kept() {
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(free_);
}

}  // namespace plaxon::session

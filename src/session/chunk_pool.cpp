/*
 * Recycles the buffers that program output is read into and carried in, one locked free list per
 * size class. A caller takes a full-size buffer, reads into it and passes it to `chunk_of`, which
 * copies a short read into a smaller pooled buffer or hands over the read buffer itself. The
 * chunk's deleter brings the storage back through `recycle`, on whichever thread drops the last
 * reference.
 */
#include "session/chunk_pool.hpp"

#include <bit>

namespace plaxon::session {

const std::shared_ptr<ChunkPool>& ChunkPool::shared() {
  static const std::shared_ptr<ChunkPool> pool = make();
  return pool;
}

std::size_t ChunkPool::class_of(std::size_t n) {
  if (n <= kSmallestBytes) return 0;
  // For 300 bytes, bit_width(299) is 9 and bit_width(255) is 8, so class 1, whose buffers hold
  // 512.
  return static_cast<std::size_t>(std::bit_width(n - 1)) - std::bit_width(kSmallestBytes - 1);
}

std::unique_ptr<std::vector<std::uint8_t>> ChunkPool::take_class(std::size_t c) {
  {
    FreeList& list = free_[c];
    std::lock_guard lock(list.mutex);
    if (!list.buffers.empty()) {
      auto buffer = std::move(list.buffers.back());
      list.buffers.pop_back();
      return buffer;
    }
  }
  auto buffer = std::make_unique<std::vector<std::uint8_t>>();
  buffer->reserve(class_bytes(c));
  return buffer;
}

std::unique_ptr<std::vector<std::uint8_t>> ChunkPool::take() {
  auto buffer = take_class(kClasses - 1);
  buffer->resize(kBufferBytes);
  return buffer;
}

Chunk ChunkPool::chunk_of(std::unique_ptr<std::vector<std::uint8_t>>& buffer, std::size_t n) {
  const std::size_t c = class_of(n);
  std::vector<std::uint8_t>* held = nullptr;
  // Up to 65536 bytes are copied and `buffer` stays with the caller; from 65537 on it is handed
  // over and left null.
  if (c < kClasses - 1) {
    held = take_class(c).release();
    held->assign(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    buffer->resize(n);
    held = buffer.release();
  }
  // Weak, so a chunk that outlives the pool deletes its storage itself.
  std::weak_ptr<ChunkPool> pool = weak_from_this();
  return Chunk(held, [pool, c](const std::vector<std::uint8_t>* done) {
    auto* mutable_done = const_cast<std::vector<std::uint8_t>*>(done);
    if (auto owner = pool.lock())
      owner->recycle(mutable_done, c);
    else
      delete mutable_done;
  });
}

void ChunkPool::recycle(std::vector<std::uint8_t>* buffer, std::size_t c) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
  if (owned->capacity() < class_bytes(c)) return;
  FreeList& list = free_[c];
  std::lock_guard lock(list.mutex);
  if (list.buffers.size() < keep(c)) list.buffers.push_back(std::move(owned));
}

std::size_t ChunkPool::free_in(std::size_t c) {
  FreeList& list = free_[c];
  std::lock_guard lock(list.mutex);
  return list.buffers.size();
}

void ChunkPool::release_kept() {
  for (FreeList& list : free_) {
    // Declared before the lock, so the buffers are freed after the mutex is released.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> dropped;
    std::lock_guard lock(list.mutex);
    dropped.swap(list.buffers);
  }
}

}  // namespace plaxon::session

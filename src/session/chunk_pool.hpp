// Read buffers for program output, shared by every session of the daemon. A
// session takes a buffer only once its pty is readable; a read of more than
// half of it becomes its chunk without a copy and its buffer comes back to
// the pool when the last holder (ring, model, attachments) lets go; a
// shorter read is copied into a pooled buffer of the next power of two (at
// most twice its size) and the read buffer goes back at once, so an idle session holds no read buffer
// and the ring never pins a mostly empty one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "session/handle.hpp"

namespace plaxon::session {

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  static constexpr std::size_t kBufferBytes = 131072;
  /// The smallest size class; the classes double up to kBufferBytes.
  static constexpr std::size_t kSmallestBytes = 256;
  static constexpr std::size_t kClasses = 10;
  static_assert(kSmallestBytes << (kClasses - 1) == kBufferBytes);

  /// The daemon's pool.
  static const std::shared_ptr<ChunkPool>& shared();

  /// A buffer of kBufferBytes to read into.
  std::unique_ptr<std::vector<std::uint8_t>> take();
  /// The first `n` bytes of `buffer` as a chunk. The buffer is either kept
  /// by the chunk (left empty) or still the caller's.
  Chunk chunk_of(std::unique_ptr<std::vector<std::uint8_t>>& buffer, std::size_t n);
  /// Returns a buffer that was not made into a chunk.
  void put_back(std::unique_ptr<std::vector<std::uint8_t>> buffer) {
    if (buffer) recycle(buffer.release(), kClasses - 1);
  }
  /// Frees the buffers kept for reuse (the daemon gone quiet).
  void release_kept();

  /// The size class holding `n` bytes (n <= kBufferBytes).
  static std::size_t class_of(std::size_t n);
  static constexpr std::size_t class_bytes(std::size_t c) { return kSmallestBytes << c; }
  /// Free buffers kept for reuse in class `c`: 2 MiB worth, 8 to 512, and
  /// 4 MiB of read buffers (a flooding session has up to its model's pace,
  /// 2 MiB, in flight besides the ring and the clients' queues). A flood of
  /// one or several sessions reuses them instead of mapping and unmapping
  /// each; all go once the daemon is quiet.
  static constexpr std::size_t keep(std::size_t c) {
    const std::size_t n = (c == kClasses - 1 ? 4 : 2) * 1024 * 1024 / class_bytes(c);
    return n < 8 ? 8 : n > 512 ? 512 : n;
  }
  /// Free buffers now held in class `c`.
  std::size_t free_in(std::size_t c);

 private:
  ChunkPool() = default;
  static std::shared_ptr<ChunkPool> make() { return std::shared_ptr<ChunkPool>(new ChunkPool()); }
  std::unique_ptr<std::vector<std::uint8_t>> take_class(std::size_t c);
  void recycle(std::vector<std::uint8_t>* buffer, std::size_t c);

  struct FreeList {
    std::mutex mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;
  };
  std::array<FreeList, kClasses> free_;
};

}  // namespace plaxon::session

// Read buffers for program output, shared by every session of the daemon. A
// session takes a buffer only once its pty is readable; a full read becomes
// its chunk without a copy and its buffer comes back to the pool when the
// last holder (ring, model, attachments) lets go; a shorter read is copied
// into a chunk of its own size and the buffer goes back at once, so an idle
// session holds no read buffer and the ring never pins a partly empty one.
#pragma once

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
  static constexpr std::size_t kBufferBytes = 65536;
  /// Free buffers kept for reuse.
  static constexpr std::size_t kKeep = 8;

  /// The daemon's pool.
  static const std::shared_ptr<ChunkPool>& shared();

  /// A buffer of kBufferBytes to read into.
  std::unique_ptr<std::vector<std::uint8_t>> take();
  /// The first `n` bytes of `buffer` as a chunk. The buffer is either kept
  /// by the chunk (left empty) or still the caller's.
  Chunk chunk_of(std::unique_ptr<std::vector<std::uint8_t>>& buffer, std::size_t n);
  /// Returns a buffer that was not made into a chunk.
  void put_back(std::unique_ptr<std::vector<std::uint8_t>> buffer) {
    if (buffer) give_back(buffer.release());
  }
  /// Frees the buffers kept for reuse (the daemon gone quiet).
  void release_kept();

 private:
  ChunkPool() = default;
  static std::shared_ptr<ChunkPool> make() { return std::shared_ptr<ChunkPool>(new ChunkPool()); }
  void give_back(std::vector<std::uint8_t>* buffer);

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_;
};

}  // namespace plaxon::session

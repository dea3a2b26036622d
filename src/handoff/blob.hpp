// The handoff blob: an 8-byte magic, the header length (32-bit little-endian),
// the compact JSON header, then three runs of bytes: every session's replay
// ring, every session's native terminal snapshot, every session's unwritten
// input, each run in the order of the header's sessions.
//
// The reader bounds every length before allocating and checks it against
// the bytes the file still holds.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/handoff_records.hpp"

namespace plaxon::handoff {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 8> kMagic = {'P', 'L', 'A', 'X', 'O', 'N', 'D', 0x01};

/// Limits the reader enforces (the writer never exceeds them).
inline constexpr std::uint64_t kMaxHeaderBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxRingBytes = 131072;  ///< a session's ring limit
inline constexpr std::uint64_t kMaxNativeBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxPendingBytes = 16ull << 20;

/// The bodies one session contributes to the blob, as the writer takes them
/// (pieces back to back, without joining).
struct SessionBodies {
  std::vector<std::span<const std::uint8_t>> ring;
  std::span<const std::uint8_t> native;
  std::vector<std::span<const std::uint8_t>> pending;
};

/// Where the header begins: after the magic and its length.
inline constexpr std::size_t kHeaderOffset = kMagic.size() + 4;

/// The header as compact JSON, padded with spaces to `room` bytes when it
/// is shorter: a header of the same room can later replace it in place.
/// Error "encoding the handoff header".
Result<std::string> encode_blob_header(const protocol::Blob& blob, std::size_t room = 0);

/// Sets each session's ring_len, native_len and pending_len from `bodies`
/// (same order and count as blob.sessions) and writes the whole blob to
/// `fd` at its current offset, its header padded to `header_room`. Errors:
/// "encoding the handoff header", or the write's system error.
Status write_handoff_blob(int fd, protocol::Blob& blob, std::span<const SessionBodies> bodies,
                          std::size_t header_room = 0);

/// One session's bodies as read back.
struct CarriedBody {
  Bytes ring;
  Bytes native;
  Bytes pending;
};

/// What reading a blob yields: the header and, per session in header
/// order, its bodies.
struct CarriedBlob {
  protocol::Blob blob;
  std::vector<CarriedBody> bodies;
};

/// Reads a blob from `fd`'s current offset. Takes ownership of `fd` and
/// closes it before returning, on success and on failure.
Result<CarriedBlob> read_handoff_blob(int fd);

}  // namespace plaxon::handoff

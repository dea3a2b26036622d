// Writing and reading the handoff blob. Exact reads loop over short reads
// and EINTR; a file that ends early is "unexpected end of file".
#include "handoff/blob.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fd_io.hpp"
#include "proc/fd.hpp"

namespace plaxon::handoff {

namespace {

// Succeeds only when all of `size` bytes have arrived; a size of 0 succeeds without touching the
// descriptor, which is how an empty body is read.
Status read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail("unexpected end of file");
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Bytes left after the current offset, when the descriptor is a regular file.
std::optional<std::uint64_t> bytes_left(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // An offset past the end would wrap in the unsigned result, so it counts as unknown.
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - at);
}

// Checks `length` against its limit and what the file still holds, then
// reads it. `left` shrinks by what was read.
Result<Bytes> read_body(int fd, std::uint64_t length, std::uint64_t limit, std::optional<std::uint64_t>& left) {
  // Both checks come before the allocation, so a wrong length in the header cannot ask for a huge
  // buffer. When `left` is absent, as for a pipe, only the fixed limit applies. The second check
  // also keeps the subtraction below from wrapping.
  if (length > limit) return fail("{} bytes announced, more than the limit of {}", length, limit);
  if (left && length > *left) return fail("{} bytes announced, {} left in the blob", length, *left);
  Bytes bytes(static_cast<std::size_t>(length));
  PLAXON_TRY(read_exact(fd, bytes.data(), bytes.size()));
  if (left) *left -= length;
  return bytes;
}

// Reads front to back without seeking: magic, header length, header, then the bodies. Each step
// relies on the one before it having consumed exactly its own bytes.
Result<CarriedBlob> read_open_blob(int fd) {
  std::array<std::uint8_t, 8> magic{};
  if (auto read = read_exact(fd, magic.data(), magic.size()); !read)
    return fail(std::move(read.error()).context("reading the handoff blob"));
  if (magic != kMagic) return fail("descriptor {} does not hold a handoff blob", fd);

  std::array<std::uint8_t, 4> length{};
  PLAXON_TRY(read_exact(fd, length.data(), length.size()));
  // The length is stored lowest byte first, whatever the machine's own order: the bytes 44, 1, 0,
  // 0 mean 44 + 256 = 300.
  const std::uint32_t header_len = std::uint32_t(length[0]) | std::uint32_t(length[1]) << 8 |
                                   std::uint32_t(length[2]) << 16 | std::uint32_t(length[3]) << 24;
  // Measured after the magic and the length were read, so it covers just the header and the
  // bodies; read_body lowers it with each piece.
  std::optional<std::uint64_t> left = bytes_left(fd);
  PLAXON_TRY_ASSIGN(Bytes header, read_body(fd, header_len, kMaxHeaderBytes, left));

  const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
  auto blob = protocol::deserialize_blob_header(text);
  if (!blob) return fail(std::move(blob.error()).context("decoding the handoff header"));
  // Checked before any session length is used, because the layout of the bodies is only known for
  // this format.
  if (blob->format != protocol::kHandoffFormat)
    return fail("the handoff blob is format {} where this build reads {}", blob->format, protocol::kHandoffFormat);

  CarriedBlob carried{std::move(*blob), {}};
  auto& sessions = carried.blob.sessions;
  carried.bodies.resize(sessions.size());
  // The bodies lie grouped by kind: every session's ring, then every native snapshot, then all
  // pending input. These three loops must keep the order in which write_handoff_blob writes, since
  // nothing in between marks where a body starts.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto ring = read_body(fd, sessions[i].ring_len, kMaxRingBytes, left);
    if (!ring)
      return fail(
          std::move(ring.error()).context(fmt::format("reading the replay ring for session {}", sessions[i].id)));
    carried.bodies[i].ring = std::move(*ring);
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto native = read_body(fd, sessions[i].native_len, kMaxNativeBytes, left);
    if (!native)
      return fail(
          std::move(native.error()).context(fmt::format("reading the VT snapshot for session {}", sessions[i].id)));
    carried.bodies[i].native = std::move(*native);
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto pending = read_body(fd, sessions[i].pending_len, kMaxPendingBytes, left);
    if (!pending)
      return fail(std::move(pending.error())
                      .context(fmt::format("reading the unwritten input for session {}", sessions[i].id)));
    carried.bodies[i].pending = std::move(*pending);
  }
  return carried;
}

std::uint64_t total(const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::uint64_t sum = 0;
  for (const auto& piece : pieces) sum += piece.size();
  return sum;
}

}  // namespace

// `room` is a minimum size, not a cap: a header of 900 bytes with a room of 1024 gets 124 trailing
// spaces, and a longer one stays as it is. The padding counts towards kMaxHeaderBytes and is part
// of the text that the reader hands to the deserializer.
Result<std::string> encode_blob_header(const protocol::Blob& blob, std::size_t room) {
  std::string header;
  try {
    header = protocol::serialize_blob_header(blob);
    if (header.size() < room) header.append(room - header.size(), ' ');
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("encoding the handoff header"));
  }
  if (header.size() > kMaxHeaderBytes)
    return fail(Error(fmt::format("{} bytes, more than the limit of {}", header.size(), kMaxHeaderBytes))
                    .context("encoding the handoff header"));
  return header;
}

Status write_handoff_blob(int fd, protocol::Blob& blob, std::span<const SessionBodies> bodies,
                          std::size_t header_room) {
  // Bodies are matched to sessions by index alone, so the counts have to agree before any length
  // is filled in.
  if (bodies.size() != blob.sessions.size())
    return fail("{} sessions in the header but {} with bodies", blob.sessions.size(), bodies.size());
  // Changes the caller's blob. The lengths must be set before the header is encoded, because the
  // reader splits the bodies by them; ring and pending input may come in several pieces, of which
  // only the sum is recorded.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    blob.sessions[i].ring_len = total(bodies[i].ring);
    blob.sessions[i].native_len = bodies[i].native.size();
    blob.sessions[i].pending_len = total(bodies[i].pending);
  }
  // Encoding comes before the first write, so a header that fails to encode or is too large leaves
  // the descriptor untouched. A failure in a later write can leave part of a blob behind.
  PLAXON_TRY_ASSIGN(const std::string header, encode_blob_header(blob, header_room));
  const auto n = static_cast<std::uint32_t>(header.size());
  const std::array<std::uint8_t, 4> length = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                                              std::uint8_t(n >> 24)};
  PLAXON_TRY(write_all(fd, kMagic));
  PLAXON_TRY(write_all(fd, length));
  PLAXON_TRY(write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())));
  for (const auto& session : bodies)
    for (const auto& piece : session.ring) PLAXON_TRY(write_all(fd, piece));
  for (const auto& session : bodies) PLAXON_TRY(write_all(fd, session.native));
  for (const auto& session : bodies)
    for (const auto& piece : session.pending) PLAXON_TRY(write_all(fd, piece));
  return {};
}

// Takes ownership of `fd`, which is closed on success and on failure alike. Reading starts at the
// current offset, so the caller has to place it at the magic first.
Result<CarriedBlob> read_handoff_blob(int fd) {
  proc::UniqueFd owned(fd);
  return read_open_blob(fd);
}

}  // namespace plaxon::handoff

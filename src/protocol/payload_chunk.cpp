// The "F" payload (seq, offset, last flag, data) and the "U" payload (id
// length, id, offset, data). Both stay within 65,536 bytes.
#include "protocol/payload.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

// Two 8-byte integers and the flag byte, so the flag sits at index 16 and data starts at 17.
constexpr std::size_t kFileHeaderBytes = 17;
// The id length travels in one byte, so 255 is the most it can state.
constexpr std::size_t kMaxUploadId = 255;

}  // namespace

Bytes encode_file_chunk(std::uint64_t seq, std::uint64_t offset, bool last, std::span<const std::uint8_t> data) {
  Bytes out(kFileHeaderBytes + data.size());
  wire::Writer w(out.data());
  w.u64(seq);
  w.u64(offset);
  w.u8(last ? 1 : 0);
  w.bytes(data.data(), data.size());
  return out;
}

Result<FileChunkPayload> decode_file_chunk(std::span<const std::uint8_t> p) {
  // Must come first: it keeps the flag read and both 8-byte loads in bounds. Exactly 17 bytes is a
  // valid chunk with empty data.
  if (p.size() < kFileHeaderBytes) return fail("malformed file chunk header");
  if (p.size() > kMaxChunkPayload) return fail("file payload too large: {} > {}", p.size(), kMaxChunkPayload);
  if (p[16] > 1) return fail("invalid file chunk last flag {}", p[16]);
  FileChunkPayload f;
  f.seq = wire::load_u64(p.data());
  f.offset = wire::load_u64(p.data() + 8);
  f.last = p[16] == 1;
  f.data.assign(p.begin() + kFileHeaderBytes, p.end());
  return f;
}

Result<Bytes> encode_upload_chunk(std::string_view upload_id, std::uint64_t offset,
                                  std::span<const std::uint8_t> data) {
  if (upload_id.empty() || upload_id.size() > kMaxUploadId)
    return fail("upload id must be 1 to {} bytes, not {}", kMaxUploadId, upload_id.size());
  // The 9 is the length byte plus the 8-byte offset; a 10-byte id therefore leaves room for 65,517
  // data bytes.
  const std::size_t size = 9 + upload_id.size() + data.size();
  if (size > kMaxChunkPayload) return fail("upload payload too large: {} > {}", size, kMaxChunkPayload);
  Bytes out(size);
  wire::Writer w(out.data());
  w.u8(static_cast<std::uint8_t>(upload_id.size()));
  w.bytes(upload_id.data(), upload_id.size());
  w.u64(offset);
  w.bytes(data.data(), data.size());
  return out;
}

Result<UploadChunkPayload> decode_upload_chunk(std::span<const std::uint8_t> p) {
  if (p.size() > kMaxChunkPayload) return fail("upload payload too large: {} > {}", p.size(), kMaxChunkPayload);
  // The order matters: empty input is ruled out before p[0] is read and before size() - 1 could
  // wrap. An id length of 3 needs at least 1 + 3 + 8 = 12 bytes.
  if (p.empty() || p[0] == 0 || p.size() - 1 < std::size_t{p[0]} + 8) return fail("malformed upload chunk header");
  const std::size_t id_len = p[0];
  const std::string_view id = wire::as_text(p.subspan(1, id_len));
  if (auto bad = wire::utf8_error(id)) return fail("upload id is not UTF-8: {}", *bad);
  UploadChunkPayload u;
  u.upload_id.assign(id);
  // The offset follows the id, so its position varies: for a 3-byte id it starts at index 4 and
  // data at 12.
  u.offset = wire::load_u64(p.data() + 1 + id_len);
  u.data.assign(p.begin() + 9 + id_len, p.end());
  return u;
}

}  // namespace plaxon::protocol

// The "S" payload: a 12-byte header, the title, then either rows x cols
// cells (version 3) or a 4-byte body length and the body (version 2 repaint
// bytes, version 4 native terminal snapshot).
#include "protocol/payload.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

// Version 1, rows 2, cols 2, cursor 2 + 2, alt-screen flag 1 and title length 2 bytes.
constexpr std::size_t kSnapshotHeaderBytes = 12;
constexpr std::uint8_t kVersionVt = 2;
constexpr std::uint8_t kVersionCells = 3;
constexpr std::uint8_t kVersionNative = 4;
constexpr std::size_t kMaxTitle = 65535;

}  // namespace

Result<Bytes> encode_snapshot_payload(const SnapshotPayload& s) {
  // The native body wins over vt when both are set, and a null body means cells. The version on
  // the next line has to use the same order, or the tag would not match the bytes that follow.
  const Bytes* body = s.native ? &*s.native : s.vt ? &*s.vt : nullptr;
  const std::uint8_t version = s.native ? kVersionNative : s.vt ? kVersionVt : kVersionCells;
  const std::uint64_t grid = std::uint64_t{s.rows} * s.cols;
  // Cells matter only in the cell form; with a body they are neither checked nor written.
  if (version == kVersionCells && s.cells.size() != grid)
    return fail("snapshot has {} cells, expected {}", s.cells.size(), grid);
  if (s.title.size() > kMaxTitle) return fail("snapshot title too long");
  // A body costs 4 more bytes for its length: a 5-byte title with a 100-byte body makes 12 + 5 + 4
  // + 100 = 121.
  const std::uint64_t size = kSnapshotHeaderBytes + std::uint64_t{s.title.size()} +
                             (body ? 4 + std::uint64_t{body->size()} : kCellBytes * grid);
  if (size > kMaxFramePayload) return fail("snapshot payload too large: {} > {}", size, kMaxFramePayload);

  Bytes out;
  out.reserve(size);
  // The writer fills bytes that already exist, so a body needs the full size here. Cells are
  // appended later, so that form stops after the title, at 17 bytes for a 5-byte title.
  out.resize(body ? size : kSnapshotHeaderBytes + s.title.size());
  wire::Writer w(out.data());
  w.u8(version);
  w.u16(s.rows);
  w.u16(s.cols);
  w.u16(s.cursor_x);
  w.u16(s.cursor_y);
  w.u8(s.alt_screen ? 1 : 0);
  w.u16(static_cast<std::uint16_t>(s.title.size()));
  w.bytes(s.title.data(), s.title.size());
  if (body) {
    w.u32(static_cast<std::uint32_t>(body->size()));
    w.bytes(body->data(), body->size());
  } else {
    encode_grid_cells(out, s.cells);
  }
  return out;
}

Result<SnapshotPayload> decode_snapshot_payload(std::span<const std::uint8_t> p) {
  if (p.size() < kSnapshotHeaderBytes) return fail("malformed snapshot header");
  const std::uint8_t version = p[0];
  if (version != kVersionVt && version != kVersionCells && version != kVersionNative)
    return fail("unsupported snapshot payload version {}", version);
  if (p[9] > 1) return fail("invalid snapshot alt-screen value {}", p[9]);
  const std::size_t title_len = wire::load_u16(p.data() + 10);
  // Must come before the subspan calls, whose offset and count have to lie within the span.
  if (p.size() < kSnapshotHeaderBytes + title_len) return fail("snapshot title exceeds payload");
  const std::string_view title = wire::as_text(p.subspan(kSnapshotHeaderBytes, title_len));
  if (auto bad = wire::utf8_error(title)) return fail("snapshot title is not UTF-8: {}", *bad);

  SnapshotPayload s;
  s.rows = wire::load_u16(p.data() + 1);
  s.cols = wire::load_u16(p.data() + 3);
  s.cursor_x = wire::load_u16(p.data() + 5);
  s.cursor_y = wire::load_u16(p.data() + 7);
  s.alt_screen = p[9] == 1;
  const auto rest = p.subspan(kSnapshotHeaderBytes + title_len);

  if (version == kVersionCells) {
    const std::uint64_t expected = kSnapshotHeaderBytes + title_len + kCellBytes * std::uint64_t{s.rows} * s.cols;
    // Once this holds, the rest is the cells and nothing else. Zero rows or columns pass, with no
    // cell bytes.
    if (p.size() != expected) return fail("snapshot payload has {} bytes, expected {}", p.size(), expected);
    s.title.assign(title);
    s.cells = decode_cells(rest);
    return s;
  }

  // The length field must be there before it is loaded. The body then has to match it exactly, so
  // trailing bytes are refused as well as missing ones.
  if (rest.size() < 4) return fail("malformed snapshot vt length");
  const std::uint32_t body_len = wire::load_u32(rest.data());
  const auto body = rest.subspan(4);
  if (body.size() != body_len) return fail("snapshot vt payload has {} bytes, expected {}", body.size(), body_len);
  s.title.assign(title);
  (version == kVersionVt ? s.vt : s.native).emplace(body.begin(), body.end());
  return s;
}

}  // namespace plaxon::protocol

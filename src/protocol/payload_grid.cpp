// The "G" payload: a 16-byte header, then each dirty row as a 2-byte index
// and cols cells.
#include "protocol/payload.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

// Sum of the fields written below: version 1, seq 4, rows 2, cols 2, cursor 2 + 2, alt-screen flag
// 1 and dirty count 2 bytes. The decoder reads them at fixed offsets, so a change of layout must
// be made on both sides.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint8_t kVersion = 2;
// The count travels in 16 bits; 65536 rows would be cast to 0.
constexpr std::size_t kMaxDirtyRows = 65535;

// Works in 64 bits so that the product is not cut short before it is compared with a limit.
// Encoder and decoder share it, which keeps their idea of the length the same.
std::uint64_t grid_diff_size(std::uint64_t dirty, std::uint64_t cols) {
  return kHeaderBytes + dirty * (2 + kCellBytes * cols);
}

}  // namespace

Result<Bytes> encode_grid_diff_payload(std::uint32_t seq, std::uint16_t rows, std::uint16_t cols,
                                       std::uint16_t cursor_x, std::uint16_t cursor_y, bool alt_screen,
                                       std::span<const DirtyRow> dirty_rows) {
  if (rows == 0 || cols == 0) return fail("grid diffs require non-zero dimensions");
  if (dirty_rows.size() > kMaxDirtyRows) return fail("grid diff has too many dirty rows");
  if (dirty_rows.empty()) return fail("grid diffs require at least one dirty row");
  const std::uint64_t size = grid_diff_size(dirty_rows.size(), cols);
  if (size > kMaxFramePayload) return fail("grid payload too large: {} > {}", size, kMaxFramePayload);

  Bytes out(kHeaderBytes);
  // Reserves before the writer takes its pointer, as a later reallocation would leave that pointer
  // dangling. Only the header is sized now; the rows are appended behind it.
  out.reserve(size);
  wire::Writer w(out.data());
  w.u8(kVersion);
  w.u32(seq);
  w.u16(rows);
  w.u16(cols);
  w.u16(cursor_x);
  w.u16(cursor_y);
  w.u8(alt_screen ? 1 : 0);
  w.u16(static_cast<std::uint16_t>(dirty_rows.size()));
  for (const DirtyRow& row : dirty_rows) {
    if (row.row >= rows) return fail("grid row {} exceeds {} rows", row.row, rows);
    // Rows carry no length of their own, so each must be exactly cols wide for the decoder's fixed
    // step to land on the next index.
    if (row.cells.size() != cols) return fail("grid row {} has {} cells, expected {}", row.row, row.cells.size(), cols);
    // High byte first: row 300 (0x012C) goes out as 0x01, 0x2C.
    out.push_back(static_cast<std::uint8_t>(row.row >> 8));
    out.push_back(static_cast<std::uint8_t>(row.row));
    encode_grid_cells(out, row.cells);
  }
  return out;
}

Result<GridDiffPayload> decode_grid_diff_payload(std::span<const std::uint8_t> p) {
  if (p.size() < kHeaderBytes) return fail("malformed grid-diff header");
  if (p[0] != kVersion) return fail("unsupported grid-diff payload version {}", p[0]);
  if (p[13] > 1) return fail("invalid grid-diff alt-screen value {}", p[13]);
  GridDiffPayload d;
  d.seq = wire::load_u32(p.data() + 1);
  d.rows = wire::load_u16(p.data() + 5);
  d.cols = wire::load_u16(p.data() + 7);
  d.cursor_x = wire::load_u16(p.data() + 9);
  d.cursor_y = wire::load_u16(p.data() + 11);
  d.alt_screen = p[13] == 1;
  const std::size_t dirty = wire::load_u16(p.data() + 14);
  if (d.rows == 0 || d.cols == 0 || dirty == 0) return fail("grid diffs require non-zero dimensions and dirty rows");
  const std::uint64_t expected = grid_diff_size(dirty, d.cols);
  // An exact match refuses both truncated and trailing bytes, and keeps the reads in the loop
  // below inside the payload.
  if (p.size() != expected) return fail("grid-diff payload has {} bytes, expected {}", p.size(), expected);

  const std::size_t row_bytes = kCellBytes * d.cols;
  d.dirty_rows.reserve(dirty);
  for (std::size_t i = 0, at = kHeaderBytes; i < dirty; ++i, at += 2 + row_bytes) {
    const std::uint16_t index = wire::load_u16(p.data() + at);
    if (index >= d.rows) return fail("grid row {} exceeds {} rows", index, d.rows);
    d.dirty_rows.push_back({index, decode_cells(p.subspan(at + 2, row_bytes))});
  }
  return d;
}

}  // namespace plaxon::protocol

// The "H" payload: version, cols, offset, row count, then the rows' cells,
// newest row first; and the chunker that cuts scrollback into such payloads.
#include <algorithm>
#include <limits>

#include "protocol/payload.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

// Version 1, cols 2, offset 4 and row count 2 bytes.
constexpr std::size_t kHistoryHeaderBytes = 9;
constexpr std::uint8_t kHistoryVersion = 2;

// Turns a zero row capacity into an error; zero columns and a row too wide for a chunk both end up
// here.
Status check_columns(std::size_t cols) {
  if (history_rows_per_chunk(cols) == 0)
    return fail("one {}-column row cannot fit in a {}-byte H frame", cols, kMaxChunkPayload);
  return {};
}

}  // namespace

std::size_t history_rows_per_chunk(std::size_t cols) {
  if (cols == 0) return 0;
  // Integer division drops a partial row: space for 2.7 rows gives 2, and space for less than one
  // gives 0, which check_columns refuses.
  return (kMaxChunkPayload - kHistoryHeaderBytes) / (kCellBytes * cols);
}

Result<Bytes> encode_history_payload(std::uint16_t cols, std::uint32_t offset,
                                     std::span<const std::vector<Cell>> rows) {
  PLAXON_TRY(check_columns(cols));
  if (rows.empty() || rows.size() > history_rows_per_chunk(cols))
    return fail("a history chunk holds 1 to {} rows, not {}", history_rows_per_chunk(cols), rows.size());
  const std::size_t row_bytes = kCellBytes * cols;
  Bytes out(kHistoryHeaderBytes);
  out.reserve(kHistoryHeaderBytes + rows.size() * row_bytes);
  wire::Writer w(out.data());
  w.u8(kHistoryVersion);
  w.u16(cols);
  w.u32(offset);
  w.u16(static_cast<std::uint16_t>(rows.size()));
  for (const auto& row : rows) {
    // Rows are written without a length, so the decoder can only split them if each one has
    // exactly cols cells.
    if (row.size() != cols) return fail("scrollback row has {} cells, expected {}", row.size(), cols);
    encode_grid_cells(out, row);
  }
  return out;
}

Result<std::optional<Bytes>> HistoryChunker::next() {
  PLAXON_TRY(check_columns(cols_));
  // The offset field is 32 bits wide, so a larger value must stop here rather than wrap in the
  // cast below.
  if (offset_ > std::numeric_limits<std::uint32_t>::max()) return fail("scrollback offset overflow");
  // An empty optional is a success that marks the end; with no rows at all it comes on the first
  // call.
  if (sent_ == rows_.size()) return std::optional<Bytes>();
  // At least 1, because the checks above rule out a zero capacity and an exhausted span. With a
  // capacity of 100, 250 rows go out as 100, 100 and 50.
  const std::size_t take = std::min(history_rows_per_chunk(cols_), rows_.size() - sent_);
  PLAXON_TRY_ASSIGN(Bytes payload,
                    encode_history_payload(static_cast<std::uint16_t>(cols_), static_cast<std::uint32_t>(offset_),
                                           rows_.subspan(sent_, take)));
  // Progress moves only after a successful encode, so a failed call leaves the chunker at the same
  // rows.
  sent_ += take;
  offset_ += take;
  return std::optional<Bytes>(std::move(payload));
}

Result<HistoryPayload> decode_history_payload(std::span<const std::uint8_t> p) {
  if (p.size() < kHistoryHeaderBytes) return fail("malformed history header");
  if (p.size() > kMaxChunkPayload) return fail("history payload too large: {} > {}", p.size(), kMaxChunkPayload);
  if (p[0] != kHistoryVersion) return fail("unsupported history payload version {}", p[0]);
  HistoryPayload h;
  h.cols = wire::load_u16(p.data() + 1);
  h.offset = wire::load_u32(p.data() + 3);
  h.rows = wire::load_u16(p.data() + 7);
  if (h.cols == 0 || h.rows == 0) return fail("history chunks require non-zero columns and rows");
  const std::uint64_t expected = kHistoryHeaderBytes + kCellBytes * std::uint64_t{h.cols} * h.rows;
  if (p.size() != expected) return fail("history payload has {} bytes, expected {}", p.size(), expected);
  // The cells come out as one flat run: row r starts at index r * cols.
  h.cells = decode_cells(p.subspan(kHistoryHeaderBytes));
  return h;
}

}  // namespace plaxon::protocol

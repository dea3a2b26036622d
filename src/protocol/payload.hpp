// Binary payloads of the "S", "H", "G", "F" and "U" frames: the records the
// frame reader builds from them, their decoders and the encoders.
//
// All integers on the wire are big-endian and unsigned. Three formats share
// one 16-byte cell: code point (4), foreground (4), background (4), style (2),
// two reserved zero bytes. A colour is a kind byte and three value bytes.
// Decoders check the total length against the header before decoding any
// cell; a length that disagrees with the header is refused, never truncated.
// Encoders and decoders are pure functions over byte buffers.
//
// The frame header and the frame reader live in frame.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plaxon::protocol {

using Bytes = std::vector<std::uint8_t>;

/// Largest frame payload of any kind.
inline constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;
/// Largest "H", "F" and "U" payload.
inline constexpr std::size_t kMaxChunkPayload = 65536;
/// Most data bytes of one "F" chunk (the payload maximum less its 17-byte header).
inline constexpr std::size_t kMaxFileChunkData = kMaxChunkPayload - 17;
/// Bytes of one cell on the wire.
inline constexpr std::size_t kCellBytes = 16;

enum class ColourKind : std::uint8_t { Default = 0, Palette = 1, Direct = 2 };

/// A cell colour. Only the fields of its kind carry meaning; the factories
/// leave the others 0.
struct CellColour {
  ColourKind kind = ColourKind::Default;
  std::uint8_t index = 0;                     ///< palette index
  std::uint8_t red = 0, green = 0, blue = 0;  ///< direct colour

  static constexpr CellColour palette(std::uint8_t i) { return {ColourKind::Palette, i, 0, 0, 0}; }
  static constexpr CellColour direct(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {ColourKind::Direct, 0, r, g, b};
  }
  friend bool operator==(const CellColour&, const CellColour&) = default;
};

/// One terminal cell as the payloads carry it.
struct Cell {
  CellColour fg;
  CellColour bg;
  std::uint32_t codepoint = 0;  ///< 0 for an empty cell
  std::uint16_t style = 0;      ///< written as the daemon has it (0); kept as read
  friend bool operator==(const Cell&, const Cell&) = default;
};

/// The "S" payload: one session's screen at one moment. At most one of
/// `native` and `vt` is present; `cells` is used only when both are absent.
struct SnapshotPayload {
  std::string title;
  std::vector<Cell> cells;  ///< rows x cols, row by row
  std::optional<Bytes> native;
  std::optional<Bytes> vt;
  std::uint16_t rows = 0, cols = 0;
  std::uint16_t cursor_x = 0, cursor_y = 0;
  bool alt_screen = false;
  friend bool operator==(const SnapshotPayload&, const SnapshotPayload&) = default;
};

/// The "H" payload: `rows` scrollback rows, newest first; `offset` 1 is the
/// row directly above the screen.
struct HistoryPayload {
  std::uint16_t cols = 0;
  std::uint32_t offset = 0;
  std::uint16_t rows = 0;
  std::vector<Cell> cells;  ///< rows x cols
  friend bool operator==(const HistoryPayload&, const HistoryPayload&) = default;
};

struct DirtyRow {
  std::uint16_t row = 0;
  std::vector<Cell> cells;
  friend bool operator==(const DirtyRow&, const DirtyRow&) = default;
};

/// The "G" payload: the rows of the screen that changed.
struct GridDiffPayload {
  std::uint32_t seq = 0;
  std::uint16_t rows = 0, cols = 0;
  std::uint16_t cursor_x = 0, cursor_y = 0;
  bool alt_screen = false;
  std::vector<DirtyRow> dirty_rows;
  friend bool operator==(const GridDiffPayload&, const GridDiffPayload&) = default;
};

/// The "F" payload: one piece of a file the daemon sends.
struct FileChunkPayload {
  std::uint64_t seq = 0;  ///< the request's seq, 0 when it had none
  std::uint64_t offset = 0;
  bool last = false;
  Bytes data;
  friend bool operator==(const FileChunkPayload&, const FileChunkPayload&) = default;
};

/// The "U" payload: one piece of an upload a client sends.
struct UploadChunkPayload {
  std::string upload_id;  ///< 1 to 255 bytes of UTF-8
  std::uint64_t offset = 0;
  Bytes data;
  friend bool operator==(const UploadChunkPayload&, const UploadChunkPayload&) = default;
};

// Cells and colours.

/// Appends 16 bytes per cell to `out`.
void encode_grid_cells(Bytes& out, std::span<const Cell> cells);
std::array<std::uint8_t, 4> encode_cell_colour(const CellColour& colour);
/// `bytes.size()` must be a multiple of 16; a trailing partial cell is ignored.
std::vector<Cell> decode_cells(std::span<const std::uint8_t> bytes);

// Snapshot ("S").

/// Version 4 when `native` is present, else 2 when `vt` is, else 3 (cells).
Result<Bytes> encode_snapshot_payload(const SnapshotPayload& snapshot);
Result<SnapshotPayload> decode_snapshot_payload(std::span<const std::uint8_t> payload);

// Grid diff ("G").

Result<Bytes> encode_grid_diff_payload(std::uint32_t seq, std::uint16_t rows, std::uint16_t cols,
                                       std::uint16_t cursor_x, std::uint16_t cursor_y, bool alt_screen,
                                       std::span<const DirtyRow> dirty_rows);
inline Result<Bytes> encode_grid_diff_payload(const GridDiffPayload& d) {
  return encode_grid_diff_payload(d.seq, d.rows, d.cols, d.cursor_x, d.cursor_y, d.alt_screen, d.dirty_rows);
}
Result<GridDiffPayload> decode_grid_diff_payload(std::span<const std::uint8_t> payload);

// History ("H").

/// Rows of `cols` cells that fit one "H" payload; 0 when `cols` is 0 or
/// 4,096 or more (no row fits).
std::size_t history_rows_per_chunk(std::size_t cols);

/// One "H" payload holding `rows` (newest first), 1 to
/// history_rows_per_chunk(cols) of them, each exactly `cols` cells.
Result<Bytes> encode_history_payload(std::uint16_t cols, std::uint32_t offset, std::span<const std::vector<Cell>> rows);

/// Cuts captured scrollback (newest row first) into consecutive "H"
/// payloads, the first at offset 1. The rows must outlive the chunker.
class HistoryChunker {
 public:
  HistoryChunker(std::size_t cols, std::span<const std::vector<Cell>> rows) : cols_(cols), rows_(rows) {}

  /// The next payload, or none once every row has been sent.
  Result<std::optional<Bytes>> next();
  /// Offset the next payload will carry.
  std::uint64_t offset() const { return offset_; }

 private:
  std::size_t cols_;
  std::span<const std::vector<Cell>> rows_;
  std::size_t sent_ = 0;
  std::uint64_t offset_ = 1;
};

Result<HistoryPayload> decode_history_payload(std::span<const std::uint8_t> payload);

// File chunk ("F") and upload chunk ("U").

/// One "F" payload; callers keep `data` within kMaxFileChunkData.
Bytes encode_file_chunk(std::uint64_t seq, std::uint64_t offset, bool last, std::span<const std::uint8_t> data);
Result<FileChunkPayload> decode_file_chunk(std::span<const std::uint8_t> payload);

/// One "U" payload; the id must be 1 to 255 bytes and the whole payload
/// within kMaxChunkPayload.
Result<Bytes> encode_upload_chunk(std::string_view upload_id, std::uint64_t offset, std::span<const std::uint8_t> data);
Result<UploadChunkPayload> decode_upload_chunk(std::span<const std::uint8_t> payload);

}  // namespace plaxon::protocol

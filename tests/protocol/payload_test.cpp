/*
 * Checks the binary payload encoders and decoders for snapshots, grid diffs, history, file chunks
 * and upload chunks. Valid values are encoded, decoded and compared with the original, while
 * malformed bytes are assembled by hand with Buf and the header helpers, so a decoder is also
 * tested against input its encoder would not produce. Faulty cases sit in tables of name, input
 * and exact message, which error_of turns into plain string comparisons. Several inputs carry two
 * faults at once, so the reported message also fixes the order of the checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/payload.hpp"

namespace plaxon::protocol {
namespace {

/// Builds payload bytes field by field, big-endian.
struct Buf {
  // Read directly at the end of a chain, as in Buf().u8(1).b. Each method returns the same object
  // by reference, so the bytes must be copied out before a temporary Buf ends with its statement.
  Bytes b;
  Buf& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The wider writers split the value in halves and send the high half first, each built on the
  // next smaller one. 0x1F600 through u32 becomes 00 01 F6 00.
  Buf& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
  Buf& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
  Buf& u64(std::uint64_t v) { return u32(v >> 32).u32(v & 0xffffffff); }
  Buf& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Buf& zeros(std::size_t n) {
    b.resize(b.size() + n);
    return *this;
  }
};

/// "S" header fields up to and including the title.
Buf snapshot_header(std::uint8_t version, std::uint16_t rows, std::uint16_t cols, std::uint8_t alt,
                    std::string_view title) {
  Buf buf;
  // The fixed part takes 12 bytes: the version, four 16-bit fields, the alt byte and a 16-bit
  // title length. Size expectations below build on that 12.
  buf.u8(version).u16(rows).u16(cols).u16(1).u16(2).u8(alt).u16(title.size()).str(title);
  return buf;
}

// Writes the 16-byte header alone, with version 2 and the dirty-row count last. Cases append the
// rows themselves, each a 16-bit row index followed by 16 bytes per cell.
Buf grid_header(std::uint16_t rows, std::uint16_t cols, std::uint16_t dirty, std::uint8_t alt = 0) {
  Buf buf;
  buf.u8(2).u32(9).u16(rows).u16(cols).u16(0).u16(0).u8(alt).u16(dirty);
  return buf;
}

// Columns come before rows here, the reverse of the snapshot and grid headers. The header is 9
// bytes long, with a fixed offset of 1 between the two.
Buf history_header(std::uint8_t version, std::uint16_t cols, std::uint16_t rows) {
  Buf buf;
  buf.u8(version).u16(cols).u32(1).u16(rows);
  return buf;
}

// Codepoints count up from base, so a swapped or shifted cell shows up in a comparison, and
// different bases tell rows apart. The colours cycle through palette, direct and default, so three
// cells are enough to cover the kinds.
std::vector<Cell> sample_cells(std::size_t n, std::uint32_t base = 'a') {
  std::vector<Cell> cells(n);
  for (std::size_t i = 0; i < n; ++i) {
    cells[i].codepoint = base + static_cast<std::uint32_t>(i);
    cells[i].fg = i % 3 == 0   ? CellColour::palette(static_cast<std::uint8_t>(i))
                  : i % 3 == 1 ? CellColour::direct(1, 2, static_cast<std::uint8_t>(i))
                               : CellColour{};
    cells[i].bg = CellColour::direct(200, 100, 50);
    cells[i].style = static_cast<std::uint16_t>(i * 7);
  }
  return cells;
}

template <class T>
std::string error_of(const Result<T>& r) {
  // The marker text makes an unexpected success fail the string comparison instead of reading an
  // error that is not there.
  return r ? std::string("<success>") : r.error().to_string();
}

struct DecodeError {
  std::string name;
  Bytes payload;
  std::string message;
};

TEST(CellLayout, CellIsSixteenBytesWithColourKindsAndZeroedReserve) {
  // The members are listed colours first, but the wire puts the codepoint first: 4 bytes of
  // codepoint, two colours of 4 bytes each, 2 of style and 2 reserved zeros, 16 in all. A colour
  // starts with its kind, 1 for palette and 2 for direct.
  Cell cell{CellColour::palette(9), CellColour::direct(1, 2, 3), 0x1F600, 0x1234};
  Bytes out;
  encode_grid_cells(out, std::span(&cell, 1));
  const Bytes expected = Buf().u32(0x1F600).u8(1).u8(9).u8(0).u8(0).u8(2).u8(1).u8(2).u8(3).u16(0x1234).u16(0).b;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(decode_cells(out), std::vector<Cell>{cell});
}

TEST(CellLayout, UnknownColourKindReadsAsDefaultAndPaletteWritesZeroPadding) {
  // The first colour has the unknown kind 7, the second has kind 0 with leftover bytes of 5. Both
  // must equal the default colour, so those leftovers may not survive decoding.
  const Bytes odd = Buf().u32('x').u8(7).u8(1).u8(2).u8(3).u8(0).u8(5).u8(5).u8(5).u16(0).u16(0xffff).b;
  const auto cells = decode_cells(odd);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].fg, CellColour{});
  EXPECT_EQ(cells[0].bg, CellColour{});

  // A palette colour may still hold direct components, here 9, 9, 9. They must not reach the wire,
  // so only the kind and index 4 are written.
  const CellColour stray{ColourKind::Palette, 4, 9, 9, 9};
  EXPECT_EQ(encode_cell_colour(stray), (std::array<std::uint8_t, 4>{1, 4, 0, 0}));
}

TEST(SnapshotPayload, RoundTripsEveryVersion) {
  SnapshotPayload cells;
  cells.title = "vim — ünïcode";
  cells.rows = 2;
  cells.cols = 3;
  cells.cursor_x = 2;
  cells.cursor_y = 1;
  cells.alt_screen = true;
  cells.cells = sample_cells(6);

  SnapshotPayload vt;
  vt.rows = 24;
  vt.cols = 80;
  vt.vt = Bytes{'\x1b', '[', 'H', 'h', 'i'};

  SnapshotPayload native = vt;
  // Clearing vt leaves native as the only body, and the encoder is expected to pick version 4 from
  // that.
  native.vt.reset();
  native.native = Bytes{0, 1, 2, 255};

  // A body that is present but empty must still give version 2. Presence decides the version, not
  // length; otherwise this would turn into a cell snapshot.
  SnapshotPayload empty_body = vt;
  empty_body.vt = Bytes{};

  SnapshotPayload no_grid;  // rows 0: version 3 with no cells
  no_grid.cols = 5;

  const std::pair<SnapshotPayload, std::uint8_t> cases[] = {
      {cells, 3}, {vt, 2}, {native, 4}, {empty_body, 2}, {no_grid, 3}};
  for (const auto& [snapshot, version] : cases) {
    SCOPED_TRACE(int{version});
    auto encoded = encode_snapshot_payload(snapshot);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    EXPECT_EQ((*encoded)[0], version);
    auto decoded = decode_snapshot_payload(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, snapshot);
  }
  // 12 + n + 16 x rows x cols for cells; 16 + n + m for a body.
  EXPECT_EQ(encode_snapshot_payload(cells)->size(), 12 + cells.title.size() + 96);
  // With an empty title, the 12 fixed bytes and a 4-byte body length make 16, and the native body
  // adds 4 more.
  EXPECT_EQ(encode_snapshot_payload(native)->size(), 16u + 4u);
}

TEST(SnapshotPayload, EncoderRefusesWhatItCannotWrite) {
  SnapshotPayload wrong_cells;
  wrong_cells.rows = 2;
  wrong_cells.cols = 3;
  wrong_cells.cells = sample_cells(5);
  EXPECT_EQ(error_of(encode_snapshot_payload(wrong_cells)), "snapshot has 5 cells, expected 6");

  // The product of two 16-bit sizes does not fit a signed int.
  SnapshotPayload huge;
  huge.rows = 65535;
  huge.cols = 65535;
  EXPECT_EQ(error_of(encode_snapshot_payload(huge)), "snapshot has 0 cells, expected 4294836225");

  SnapshotPayload titled;
  // 65535 is the largest length the 16-bit title field can hold, so one more byte has to be
  // refused.
  titled.title.assign(65535, 't');
  EXPECT_TRUE(encode_snapshot_payload(titled));
  titled.title.push_back('t');
  EXPECT_EQ(error_of(encode_snapshot_payload(titled)), "snapshot title too long");

  SnapshotPayload big;
  // The 16 bytes are the header with an empty title plus the body length, so this body fills the
  // frame limit exactly.
  big.vt = Bytes(kMaxFramePayload - 16);
  EXPECT_TRUE(encode_snapshot_payload(big));
  big.vt->push_back(0);
  EXPECT_EQ(error_of(encode_snapshot_payload(big)), "snapshot payload too large: 16777217 > 16777216");
}

TEST(SnapshotPayload, DecoderChecksInOrder) {
  // 12 header bytes, 1 for the title and 6 cells of 16 bytes make 109. The copies one byte longer
  // and shorter show that the size must match exactly.
  const Bytes cells_2x3 = snapshot_header(3, 2, 3, 0, "t").zeros(96).b;
  Bytes one_more = cells_2x3;
  one_more.push_back(0);
  Bytes one_less = cells_2x3;
  one_less.pop_back();

  // The version 5 case also has a bad alt-screen value, so its message proves that the version is
  // checked first. The 65535 by 65535 case expects 12 + 16 x 4294836225 bytes, far beyond 32 bits,
  // and has to fail on the size alone.
  const DecodeError cases[] = {
      {"short header", Bytes(11), "malformed snapshot header"},
      {"version before alt-screen", snapshot_header(5, 0, 0, 2, "").b, "unsupported snapshot payload version 5"},
      {"alt-screen", snapshot_header(3, 0, 0, 2, "").b, "invalid snapshot alt-screen value 2"},
      {"title past end", Buf().u8(3).zeros(9).u16(4).str("abc").b, "snapshot title exceeds payload"},
      {"title not UTF-8", snapshot_header(3, 0, 0, 0, "a\xff").b,
       "snapshot title is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"one cell byte more", one_more, "snapshot payload has 110 bytes, expected 109"},
      {"one cell byte less", one_less, "snapshot payload has 108 bytes, expected 109"},
      {"64-bit grid size", snapshot_header(3, 65535, 65535, 0, "").b,
       "snapshot payload has 12 bytes, expected 68717379612"},
      {"no body length", snapshot_header(2, 1, 1, 0, "").u8(0).u8(0).u8(0).b, "malformed snapshot vt length"},
      {"short native body", snapshot_header(4, 1, 1, 0, "").u32(10).zeros(9).b,
       "snapshot vt payload has 9 bytes, expected 10"},
      {"long vt body", snapshot_header(2, 1, 1, 0, "").u32(1).zeros(2).b,
       "snapshot vt payload has 2 bytes, expected 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_snapshot_payload(c.payload)), c.message) << c.name;
  }
  EXPECT_TRUE(decode_snapshot_payload(cells_2x3));
}

TEST(GridDiffPayload, RoundTrips) {
  GridDiffPayload one{7, 24, 80, 3, 4, false, {{23, sample_cells(80)}}};
  // Row 2 appears twice and row 0 comes after it, so dirty rows must keep their given order and
  // duplicates. The leading field is at its 32-bit maximum.
  GridDiffPayload several{
      0xffffffff, 3, 2, 1, 2, true, {{2, sample_cells(2, 'x')}, {0, sample_cells(2)}, {2, sample_cells(2, 'q')}}};
  for (const auto& diff : {one, several}) {
    auto encoded = encode_grid_diff_payload(diff);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    // Each dirty row costs 2 index bytes plus its cells, so one row of 80 columns gives 16 + 1282
    // = 1298.
    EXPECT_EQ(encoded->size(), 16 + diff.dirty_rows.size() * (2 + 16 * diff.cols));
    auto decoded = decode_grid_diff_payload(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, diff);
  }
}

TEST(GridDiffPayload, EncoderRefusesBadDiffs) {
  // Every row made here has index 0, which is enough because repeated rows are accepted.
  auto rows_of = [](std::size_t n, std::size_t cols) {
    return std::vector<DirtyRow>(n, DirtyRow{0, std::vector<Cell>(cols)});
  };
  const std::vector<Cell> row80(80);
  struct Case {
    std::string name;
    std::uint16_t rows, cols;
    std::vector<DirtyRow> dirty;
    std::string message;
  };
  // Sizes are worked out from the column count, not from the cells supplied: 13087 rows at 80
  // columns give 16 + 13087 x 1282 = 16777550. Those rows hold no cells, so the size message also
  // shows that this check runs before the row width check.
  const Case cases[] = {
      {"zero rows", 0, 80, rows_of(1, 80), "grid diffs require non-zero dimensions"},
      {"zero cols", 24, 0, rows_of(1, 0), "grid diffs require non-zero dimensions"},
      {"too many", 24, 1, std::vector<DirtyRow>(65536), "grid diff has too many dirty rows"},
      {"none", 24, 80, {}, "grid diffs require at least one dirty row"},
      {"just over", 24, 80, rows_of(13087, 0), "grid payload too large: 16777550 > 16777216"},
      {"64-bit size", 65535, 65535, std::vector<DirtyRow>(65535), "grid payload too large: 68717510686 > 16777216"},
      {"row index", 24, 80, {{0, row80}, {24, row80}}, "grid row 24 exceeds 24 rows"},
      {"row width", 24, 80, {{5, std::vector<Cell>(79)}}, "grid row 5 has 79 cells, expected 80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(encode_grid_diff_payload(1, c.rows, c.cols, 0, 0, false, c.dirty)), c.message) << c.name;
  }
  // One row fewer than the refused case fits: 16 + 13086 x 1282 = 16776268.
  auto largest = encode_grid_diff_payload(1, 24, 80, 0, 0, false, rows_of(13086, 80));
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(largest->size(), 16776268u);
}

TEST(GridDiffPayload, DecoderChecksInOrder) {
  // The version case also has zero dimensions and a bad alt-screen value, yet must report the
  // version. In the row index case row 3 passes and only the second row is out of range, so later
  // rows have to be checked too.
  const DecodeError cases[] = {
      {"short header", Bytes(15), "malformed grid-diff header"},
      {"version", Buf().u8(3).zeros(12).u8(2).u16(1).b, "unsupported grid-diff payload version 3"},
      {"alt-screen", grid_header(1, 1, 1, 2).zeros(18).b, "invalid grid-diff alt-screen value 2"},
      {"zero rows", grid_header(0, 1, 1).zeros(18).b, "grid diffs require non-zero dimensions and dirty rows"},
      {"zero dirty", grid_header(1, 1, 0).b, "grid diffs require non-zero dimensions and dirty rows"},
      {"short", grid_header(24, 80, 1).u16(0).zeros(1279).b, "grid-diff payload has 1297 bytes, expected 1298"},
      {"64-bit size", grid_header(65535, 65535, 65535).b, "grid-diff payload has 16 bytes, expected 68717510686"},
      {"row index", grid_header(24, 1, 2).u16(3).zeros(16).u16(24).zeros(16).b, "grid row 24 exceeds 24 rows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_grid_diff_payload(c.payload)), c.message) << c.name;
  }
}

TEST(HistoryPayload, ChunksScrollbackNewestFirstWithRunningOffsets) {
  std::vector<std::vector<Cell>> scrollback;
  // Bases 1000 apart keep the codepoints of different 80-cell rows from overlapping, so a
  // misplaced row cannot compare equal.
  for (std::uint32_t i = 0; i < 120; ++i) scrollback.push_back(sample_cells(80, 1000 * i));
  HistoryChunker chunker(80, scrollback);
  std::vector<HistoryPayload> chunks;
  for (;;) {
    auto next = chunker.next();
    ASSERT_TRUE(next) << next.error().to_string();
    // A successful but empty result marks the end of the scrollback, which is separate from an
    // error.
    if (!*next) break;
    EXPECT_LE((*next)->size(), kMaxChunkPayload);
    auto decoded = decode_history_payload(**next);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    chunks.push_back(std::move(*decoded));
  }
  ASSERT_EQ(chunks.size(), 3u);
  // A full chunk holds 51 rows, since (65536 - 9) / 1280 rounds down to 51, so 120 rows split into
  // 51, 51 and 18. Offsets start at 1 and grow by the rows already sent.
  const std::pair<std::uint32_t, std::uint16_t> expected[] = {{1, 51}, {52, 51}, {103, 18}};
  std::size_t row = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].offset, expected[i].first);
    EXPECT_EQ(chunks[i].rows, expected[i].second);
    EXPECT_EQ(chunks[i].cols, 80);
    // row keeps counting across chunks, so a row lost or repeated at a chunk boundary shifts every
    // later comparison.
    for (std::size_t r = 0; r < chunks[i].rows; ++r, ++row) {
      const std::vector<Cell> got(chunks[i].cells.begin() + r * 80, chunks[i].cells.begin() + (r + 1) * 80);
      EXPECT_EQ(got, scrollback[row]);
    }
  }
  EXPECT_EQ(chunker.offset(), 121u);
}

TEST(HistoryPayload, ChunkerColumnLimitsAndRowWidths) {
  // One 4095-column row takes 9 + 65520 = 65529 bytes and just fits. At 4096 columns the cells
  // alone fill 65536 bytes, leaving no space for the header.
  const std::vector<std::vector<Cell>> widest(2, std::vector<Cell>(4095));
  HistoryChunker one_row(4095, widest);
  auto first = one_row.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 65529u);

  // There are no rows to send here, yet an error is expected, so the column check must come before
  // the test for an empty scrollback.
  HistoryChunker too_wide(4096, std::span<const std::vector<Cell>>());
  EXPECT_EQ(error_of(too_wide.next()), "one 4096-column row cannot fit in a 65536-byte H frame");
  HistoryChunker zero(0, std::span<const std::vector<Cell>>());
  EXPECT_EQ(error_of(zero.next()), "one 0-column row cannot fit in a 65536-byte H frame");

  // The second row is the short one, and the first call already fails, so no chunk with only the
  // good row comes out.
  const std::vector<std::vector<Cell>> ragged{std::vector<Cell>(80), std::vector<Cell>(79)};
  HistoryChunker bad(80, ragged);
  EXPECT_EQ(error_of(bad.next()), "scrollback row has 79 cells, expected 80");

  HistoryChunker empty(80, std::span<const std::vector<Cell>>());
  auto none = empty.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(HistoryPayload, DecoderChecksInOrder) {
  // The oversized payload also carries version 9, so the size limit must be checked before the
  // version.
  const DecodeError cases[] = {
      {"short header", Bytes(8), "malformed history header"},
      {"size before version", Buf().u8(9).zeros(65536).b, "history payload too large: 65537 > 65536"},
      {"version", history_header(1, 1, 1).zeros(16).b, "unsupported history payload version 1"},
      {"zero cols", history_header(2, 0, 1).b, "history chunks require non-zero columns and rows"},
      {"zero rows", history_header(2, 1, 0).b, "history chunks require non-zero columns and rows"},
      {"short", history_header(2, 2, 2).zeros(63).b, "history payload has 72 bytes, expected 73"},
      {"64-bit size", history_header(2, 65535, 65535).b, "history payload has 9 bytes, expected 68717379609"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_history_payload(c.payload)), c.message) << c.name;
  }
}

TEST(FileChunkPayload, RoundTripsAndChecks) {
  const Bytes data{'h', 'e', 'l', 'l', 'o'};
  // Covers an empty last chunk, an offset that needs more than 32 bits, and a maximum sequence
  // number with the largest allowed data.
  for (const auto& chunk : {FileChunkPayload{0, 0, true, {}}, FileChunkPayload{42, 1ull << 40, false, data},
                            FileChunkPayload{~0ull, 7, true, Bytes(kMaxFileChunkData, 'z')}}) {
    const Bytes encoded = encode_file_chunk(chunk.seq, chunk.offset, chunk.last, chunk.data);
    EXPECT_EQ(encoded.size(), 17 + chunk.data.size());
    auto decoded = decode_file_chunk(encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, chunk);
  }
  const DecodeError cases[] = {
      {"header only minus one", Bytes(16), "malformed file chunk header"},
      {"too large", Bytes(65537), "file payload too large: 65537 > 65536"},
      {"last flag", Buf().zeros(16).u8(2).b, "invalid file chunk last flag 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_file_chunk(c.payload)), c.message) << c.name;
}

TEST(UploadChunkPayload, RoundTripsAndChecks) {
  const std::string longest_id(255, 'u');
  // An upload header takes 9 bytes plus the id: one for its length and eight for the offset. The
  // last case therefore fills 65536 bytes exactly with the longest id. The second id shows that
  // its length is counted in bytes, since ü takes two in UTF-8.
  for (const auto& chunk : {UploadChunkPayload{"up_1", 0, {}}, UploadChunkPayload{"ü", 99, Bytes{1, 2, 3}},
                            UploadChunkPayload{longest_id, 5, Bytes(65536 - 9 - 255, 'd')}}) {
    auto encoded = encode_upload_chunk(chunk.upload_id, chunk.offset, chunk.data);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    auto decoded = decode_upload_chunk(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, chunk);
  }
  EXPECT_EQ(encode_upload_chunk(longest_id, 0, {})->size(), 264u);
  EXPECT_EQ(error_of(encode_upload_chunk("", 0, {})), "upload id must be 1 to 255 bytes, not 0");
  EXPECT_EQ(error_of(encode_upload_chunk("id", 0, Bytes(65526))), "upload payload too large: 65537 > 65536");

  // The UTF-8 cases separate kinds of damage. A broken tail counts the 2 bytes that formed a valid
  // start, an overlong form or surrogate counts 1, and an id that ends in the middle of a
  // character is reported as incomplete. The oversized payload has a zero id length too, so the
  // size check must win.
  const DecodeError cases[] = {
      {"empty", Bytes{}, "malformed upload chunk header"},
      {"zero id length", Buf().u8(0).zeros(8).b, "malformed upload chunk header"},
      {"offset cut short", Buf().u8(2).str("id").zeros(7).b, "malformed upload chunk header"},
      {"id length past end", Buf().u8(255).zeros(8).b, "malformed upload chunk header"},
      {"size before header", Buf().u8(0).zeros(65536).b, "upload payload too large: 65537 > 65536"},
      {"overlong", Buf().u8(2).str("\xc0\x80").zeros(8).b,
       "upload id is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", Buf().u8(4).str("a\xed\xa0\x80").zeros(8).b,
       "upload id is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"broken tail", Buf().u8(3).str("\xe2\x82x").zeros(8).b,
       "upload id is not UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"cut short", Buf().u8(3).str("a\xf0\x9f").zeros(8).b,
       "upload id is not UTF-8: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_upload_chunk(c.payload)), c.message) << c.name;
  }
}

}  // namespace
}  // namespace plaxon::protocol

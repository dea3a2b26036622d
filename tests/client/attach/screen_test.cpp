// The local grid: snapshots, grid diffs, drawing and text rows.
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/terminal_keys.hpp"
#include "client/attach.hpp"
#include "client/screen.hpp"

namespace plaxon::client {
namespace {

// Makes one cell per code point and knows nothing of width: the right half of a wide character has
// to be given as a 0 in the text.
std::vector<protocol::Cell> cells_of(std::u32string_view text) {
  std::vector<protocol::Cell> out;
  for (char32_t c : text) out.push_back(protocol::Cell{{}, {}, static_cast<std::uint32_t>(c), 0});
  return out;
}

TEST(Screen, ADiffOfANewSizeBlanksTheGridBeforeItsRows) {
  protocol::Snapshot snap;
  snap.rows = 2;
  snap.cols = 2;
  snap.cells = cells_of(U"abcd");
  auto from = grid_from_snapshot(snap);
  ASSERT_TRUE(from);
  ClientGrid grid = std::move(*from);
  protocol::GridDiff diff;
  diff.rows = 2;
  diff.cols = 3;
  diff.cursor_x = 1;
  diff.cursor_y = 1;
  // Row 1 alone is sent. The change from 2 to 3 columns must turn row 0 into three blanks, with
  // nothing left of "ab".
  diff.dirty_rows.push_back({1, cells_of(U"xyz")});
  ASSERT_TRUE(apply_grid_diff(grid, diff));
  EXPECT_EQ(grid_text(grid), "\x1b[2J\x1b[H   \r\nxyz\x1b[2;2H");
}

// A snapshot whose cells do not fill its size (cut short) and then a diff
// of that size: the rows land in a grid padded blank, not past the cells
// the snapshot had.
TEST(Screen, ADiffAfterASnapshotWithoutItsCellsFillsABlankGrid) {
  protocol::Snapshot snap;
  snap.rows = 2;
  snap.cols = 3;
  snap.cells = cells_of(U"ab");
  auto grid = grid_from_snapshot(snap);
  ASSERT_TRUE(grid);
  // With 3 columns, row 1 starts at cell 3, beyond the two cells the snapshot brought. The size is
  // unchanged, so the "ab" in row 0 stays.
  protocol::GridDiff diff{0, 2, 3, 0, 1, false, {{1, cells_of(U"xyz")}}};
  ASSERT_TRUE(apply_grid_diff(*grid, diff));
  EXPECT_EQ(grid_text(*grid), "\x1b[2J\x1b[Hab \r\nxyz\x1b[2;1H");
}

TEST(Screen, MalformedDiffRowsAreRefused) {
  ClientGrid grid{cells_of(U"abcd"), 2, 2, 0, 0};
  // A grid of 2 rows has the indexes 0 and 1, so 2 is the first one past the end; the next diff
  // puts three cells into two columns.
  protocol::GridDiff past_end{0, 2, 2, 0, 0, false, {{2, cells_of(U"zz")}}};
  protocol::GridDiff too_wide{0, 2, 2, 0, 0, false, {{0, cells_of(U"zzz")}}};
  for (const auto& diff : {past_end, too_wide}) {
    auto st = apply_grid_diff(grid, diff);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), fmt::format("malformed grid-diff row {}", diff.dirty_rows[0].row));
  }
}

// A frame from a daemon, which may be remote, names any size: what the
// client makes of it is bounded by a screen's largest, and a refused diff
// leaves the grid as it was.
TEST(Screen, SizesLargerThanAScreenAndMalformedRowsLeaveTheGridAsItWas) {
  struct Case {
    const char* name;
    std::uint16_t rows, cols;
    std::uint16_t row;
    std::string expected;
  };
  // The bound is on the product of the sides: 2048 * 2048 = 4194304. In the second case 2049 *
  // 2048 = 4196352 goes over it by a single row.
  const std::string too_large = "is larger than a screen may be (4194304 cells at most)";
  const Case cases[] = {
      {"the widest and tallest", 65535, 65535, 0, "grid diff of 65535 rows by 65535 columns " + too_large},
      {"one row past the bound", 2049, 2048, 3, "grid diff of 2049 rows by 2048 columns " + too_large},
      {"a new size whose row is past its end", 3, 2, 3, "malformed grid-diff row 3"},
  };
  for (const auto& c : cases) {
    ClientGrid grid{cells_of(U"abcd"), 2, 2, 1, 1};
    protocol::GridDiff diff{0, c.rows, c.cols, 0, 0, false, {}};
    // Rows of the size the diff names, so only the size or the index is wrong.
    diff.dirty_rows.push_back({0, std::vector<protocol::Cell>(c.cols, protocol::Cell{{}, {}, 'z', 0})});
    // In the last case row 0 before it is good and row 3 is bad, so a diff applied row by row
    // would already have changed the grid when it was refused.
    diff.dirty_rows.push_back({c.row, std::vector<protocol::Cell>(c.cols, protocol::Cell{{}, {}, 'z', 0})});
    const auto st = apply_grid_diff(grid, diff);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().to_string(), c.expected) << c.name;
    // The old cursor has to survive too: 1,1 is drawn as 2;2, where the diff's 0,0 would give 1;1.
    EXPECT_EQ(grid_text(grid), "\x1b[2J\x1b[Hab\r\ncd\x1b[2;2H") << c.name;
  }
  // The largest screen is taken.
  ClientGrid grid{cells_of(U"abcd"), 2, 2, 1, 1};
  // Exactly at the bound, with the last valid row index, 2047.
  protocol::GridDiff largest{0, 2048, 2048, 0, 0, false, {{2047, std::vector<protocol::Cell>(2048)}}};
  EXPECT_TRUE(apply_grid_diff(grid, largest));
  EXPECT_EQ(grid.cells.size(), 2048u * 2048u);
}

TEST(Screen, ASnapshotLargerThanAScreenIsRefusedAndOneWithoutCellsIsBlank) {
  protocol::Snapshot huge;
  huge.rows = 65535;
  huge.cols = 65535;
  // The size alone is enough for a refusal, although no cells came with it.
  huge.vt = protocol::Bytes{'x'};
  const auto refused = grid_from_snapshot(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "snapshot of 65535 rows by 65535 columns is larger than a screen may be (4194304 cells at most)");
  // Its terminal bytes are not cells: the grid is blank, and whole, so a diff
  // of the same size lands inside it.
  protocol::Snapshot bytes_only;
  bytes_only.rows = 2;
  bytes_only.cols = 2;
  bytes_only.vt = protocol::Bytes{'x'};
  auto grid = grid_from_snapshot(bytes_only);
  ASSERT_TRUE(grid);
  ASSERT_TRUE(apply_grid_diff(*grid, protocol::GridDiff{0, 2, 2, 0, 0, false, {{1, cells_of(U"zz")}}}));
  EXPECT_EQ(grid_text(*grid), "\x1b[2J\x1b[H  \r\nzz\x1b[1;1H");
}

TEST(Screen, DrawingShowsInvalidCodePointsAndSaturatesTheCursor) {
  // Counted from 1 this cursor would be 65536; the drawn position stays at 65535 and does not wrap
  // to 0.
  ClientGrid grid{cells_of(U"a"), 1, 2, 65535, 65535};
  // 0xD800 is a surrogate, which is no character by itself, so it is drawn as the replacement
  // character U+FFFD, the bytes EF BF BD.
  grid.cells.push_back(protocol::Cell{{}, {}, 0xD800, 0});
  EXPECT_EQ(grid_text(grid), "\x1b[2J\x1b[Ha\xEF\xBF\xBD\x1b[65535;65535H");
}

TEST(Screen, DrawingSkipsTheRightHalfOfWideCharactersAndKeepsColours) {
  // The length is given because the text holds a 0, which would otherwise end it. That 0 is the
  // right half of the wide character and is not drawn.
  ClientGrid grid{cells_of(std::u32string_view(U"\u4f60\0x", 3)), 1, 3, 0, 0};
  grid.cells[2].fg = protocol::CellColour::palette(1);
  grid.cells[2].bg = protocol::CellColour::direct(1, 2, 3);
  // Palette colour 1 becomes 31 and the direct background 48;2;1;2;3. The leading 0 clears earlier
  // attributes, and a reset follows the last coloured cell.
  EXPECT_EQ(grid_text(grid), "\x1b[2J\x1b[H\xe4\xbd\xa0\x1b[0;31;48;2;1;2;3mx\x1b[0m\x1b[1;1H");
  ClientGrid bright{cells_of(U"ab"), 1, 2, 0, 0};
  bright.cells[0].fg = protocol::CellColour::palette(9);
  bright.cells[1].fg = protocol::CellColour::palette(200);
  // Palette colours 8 to 15 have codes of their own, so 9 becomes 91; 200 needs the long form
  // 38;5;200.
  EXPECT_EQ(grid_text(bright), "\x1b[2J\x1b[H\x1b[0;91ma\x1b[0;38;5;200mb\x1b[0m\x1b[1;1H");
}

TEST(Screen, TextLinesKeepWholeGraphemesAndNoGapAfterWideCharacters) {
  // Two wide characters, an e with a combining accent, and an emoji made of two joined by a
  // zero-width joiner: each has to come back with its bytes together.
  const std::string text = "\xe4\xbd\xa0\xe5\xa5\xbd e\xcc\x81 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb!";
  auto lines = screen_lines(RawScreen{text, 20, 2});
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{text});
  // The same two wide characters as cells, each followed by its 0 half, which must not become a
  // space in the row.
  auto wire = cells_of(std::u32string_view(U"\u4f60\0\u597d\0!", 5));
  EXPECT_EQ(screen_rows(wire, 5), std::vector<std::string>{"\xe4\xbd\xa0\xe5\xa5\xbd!"});
}

TEST(Screen, TextRowsTurnInvalidCellsIntoSpacesAndTrimTheEnd) {
  auto cells = cells_of(U"ab  cdefgh");
  // Ten cells in rows of 4 leave a last row of two, which is still returned; the spaces after "ab"
  // are trimmed.
  EXPECT_EQ(screen_rows(cells, 4), (std::vector<std::string>{"ab", "cdef", "gh"}));
  EXPECT_TRUE(screen_rows(cells, 0).empty());
  auto invalid = cells_of(U"x");
  // One past the last code point, 0x10FFFF. Like the 0 after it, it becomes a space and is then
  // trimmed from the end.
  invalid.push_back(protocol::Cell{{}, {}, 0x110000, 0});
  invalid.push_back(protocol::Cell{{}, {}, 0, 0});
  EXPECT_EQ(screen_rows(invalid, 3), std::vector<std::string>{"x"});
}

TEST(Screen, LinesDropTrailingBlankRowsForCellsAndRawBytes) {
  protocol::Snapshot snap;
  snap.rows = 3;
  snap.cols = 4;
  snap.cells = cells_of(U"ab  ");
  // Fills the snapshot up to 3 rows of 4 with default cells, which gives two blank rows to drop.
  snap.cells.resize(12);
  auto from_cells = screen_lines(Screen(snap));
  ASSERT_TRUE(from_cells);
  EXPECT_EQ(*from_cells, std::vector<std::string>{"ab"});
  auto from_bytes = screen_lines(Screen(RawScreen{"hello\r\nworld   \r\n\r\n", 20, 5}));
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*from_bytes, (std::vector<std::string>{"hello", "world"}));
}

TEST(Screen, TerminalSizeWithoutATerminalIsEightyByTwentyFour) {
  // The test runner's standard input may be a terminal; check the fallback
  // through a descriptor that is not one.
  const int saved = ::dup(0);
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  ::dup2(pipes[0], 0);
  // Standard input is the pipe during this call and is put back right after it, so later tests in
  // the process find the one they started with.
  const auto size = terminal_size();
  ::dup2(saved, 0);
  ::close(saved);
  ::close(pipes[0]);
  ::close(pipes[1]);
  EXPECT_EQ(size.cols, 80);
  EXPECT_EQ(size.rows, 24);
}

TEST(DetachScanner, FindsTheDetachKeyOnlyOutsideABracketedPaste) {
  struct Case {
    std::vector<std::string> reads;
    std::optional<std::size_t> last;  ///< detach offset in the last read
    bool in_paste;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x1c" followed
  // directly by "cd" would be read as one longer escape. Offsets count within the last read:
  // "1~\x1c" gives 2, even though the paste's end began a read earlier.
  const std::vector<Case> cases = {
      {{"ab\x1c"
        "cd"},
       2,
       false},
      {{"\x1b[200~a\x1c"
        "b"},
       std::nullopt,
       true},
      {{"\x1b[200~a\x1c"
        "b\x1b[201~x\x1c"},
       16,
       false},
      {{"\x1b[2", "00~a", "\x1c"}, std::nullopt, true},
      {{"\x1b[200~a", "\x1b[20", "1~\x1c"}, 2, false},
      {{"\x1b[\x1b[200~\x1c"}, std::nullopt, true},
      {{"\x1b[202~\x1c"}, 6, false},
  };
  for (const auto& c : cases) {
    DetachScanner scanner;
    std::optional<std::size_t> at;
    // One scanner sees all the reads, so a paste marker may be cut between them; the result kept
    // is that of the last read.
    for (const auto& read : c.reads) at = scanner.scan(read);
    EXPECT_EQ(at, c.last) << c.reads.back();
    EXPECT_EQ(scanner.in_paste(), c.in_paste) << c.reads.back();
  }
}

TEST(AltScreenTracker, FollowsTheAlternateScreenAcrossWrites) {
  struct Case {
    std::vector<std::string> writes;
    std::string_view leave;  ///< what the reset must send
  };
  // The screen is left by the mode number that entered it: 47, 1047 or 1049. ESC c resets the
  // terminal, so nothing is left to undo, and an unfinished or longer number such as 10491 does
  // not count.
  const std::vector<Case> cases = {
      {{"plain text\r\n"}, ""},
      {{"\x1b[?1049h", "vim"}, "\x1b[?1049l"},
      {{"\x1b[?1049h", "vim", "\x1b[?1049l", "$ "}, ""},
      {{"\x1b[?10", "49", "h"}, "\x1b[?1049l"},
      {{"$ vim\r\n\x1b[?1049h~\r\n~", "\r\n:q"}, "\x1b[?1049l"},
      {{"text\x1b", "[?1049h", "more text\x1b[?1049l$ "}, ""},
      {{"\x1b[?25;1047h"}, "\x1b[?1047l"},
      {{"\x1b[?47h"}, "\x1b[?47l"},
      {{"\x1b[?1049h\x1b"
        "c"},
       ""},
      {{"\x1b[1049h"}, ""},
      {{"\x1b[?1000h\x1b[?1049"}, ""},
      {{"\x1b[?10491h\x1b[?2004h"}, ""},
      {{"\x1b[31mred\x1b[0m\x1b[?1049h"}, "\x1b[?1049l"},
      {{"\x1b[\x1b[?1049h"}, "\x1b[?1049l"},
      {{"\x1b[1?1049h"}, ""},
      {{"\x1b[?1049h\x1b[3", "8;5;1m\x1b[?1049l"}, ""},
  };
  // Each case again behind text of every length up to two blocks and with
  // coloured text after it, so that the sequences fall at every offset of a
  // block the scan skips through.
  const std::string text = "word \x1b[1;31mred\x1b[0m \x1b[38;5;10mgreen\x1b[39m and \x1b[2K more words";
  for (const auto& c : cases)
    for (std::size_t pad = 0; pad <= 33; ++pad) {
      AltScreenTracker tracker;
      const std::size_t last = c.writes.size() - 1;
      // Text goes before the first write and after the last, not between them, where it would
      // break a sequence cut across writes. Some pads stop inside a colour sequence, 6 to 11 for
      // instance, so the case then follows an unfinished escape.
      for (std::size_t i = 0; i <= last; ++i)
        tracker.scan((i == 0 ? text.substr(0, pad) : "") + c.writes[i] + (i == last ? text : ""));
      EXPECT_EQ(leave_alt_screen(tracker.mode()), c.leave) << c.writes.front() << " after " << pad;
    }
}

TEST(AltScreenTracker, FollowsOriginMode) {
  struct Case {
    std::vector<std::string> writes;
    bool origin;
  };
  // Mode 6 has to be a whole parameter of a sequence with "?": it counts in "1;6", but not as part
  // of 60 or in a plain "[6h". Going to the alternate screen and back keeps it; ESC c clears it.
  const std::vector<Case> cases = {
      {{"\x1b[?6h"}, true},
      {{"\x1b[?6h", "text", "\x1b[?6l"}, false},
      {{"\x1b[?1;6h"}, true},
      {{"\x1b[?6;1049h"}, true},
      {{"\x1b[?", "6", "h"}, true},
      {{"\x1b[?6h\x1b"
        "c"},
       false},
      {{"\x1b[?60h"}, false},
      {{"\x1b[6h"}, false},
      {{"\x1b[?6h\x1b[?1049h\x1b[?1049l"}, true},
  };
  for (const auto& c : cases) {
    AltScreenTracker tracker;
    for (const auto& w : c.writes) tracker.scan(w);
    EXPECT_EQ(tracker.origin(), c.origin) << c.writes.front();
  }
}

// Title pushes and pops of each form, cut anywhere, beside the sequences
// that share their first bytes; the undo pops each form's pushes in that
// form and pushes back what was popped beyond them.
TEST(AltScreenTracker, FollowsTitlePushesOfEachForm) {
  struct Case {
    std::vector<std::string> writes;
    std::string_view undo;
  };
  // Pushes and pops are matched form by form: after pushes of forms 2 and 1, a pop of form 2
  // leaves one pop of form 1 to send. "22;2;0t" counts as form 2, and "22;t" as the form without a
  // number.
  const std::vector<Case> cases = {
      {{"\x1b[22;2t\x1b]2;vim\x07"}, "\x1b[23;2t"},
      {{"\x1b[22;2t", "\x1b[22;1t", "text", "\x1b[23;2t"}, "\x1b[23;1t"},
      {{"\x1b[22t\x1b[22;0t\x1b[22;0t"}, "\x1b[23t\x1b[23;0t\x1b[23;0t"},
      {{"\x1b[2", "2;", "2", "t"}, "\x1b[23;2t"},
      {{"\x1b[22;2;0t"}, "\x1b[23;2t"},
      {{"\x1b[22;t"}, "\x1b[23t"},
      {{"\x1b[23;2t\x1b[23;2t"}, "\x1b[22;2t\x1b[22;2t"},
      {{"\x1b[22;2t\x1b[23;2t"}, ""},
      {{"\x1b[22;5t\x1b[2J\x1b[22m\x1b[2;22t\x1b[21t\x1b[222;2t\x1b[22 t\x1b[2;3H"}, ""},
      {{"\x1b[22;2m\x1b[?1049h"}, ""},
  };
  // Holds "\x1b[22m", which starts like a title push but ends in another letter, so the
  // surrounding text itself must not be counted.
  const std::string text = "word \x1b[1;31mred\x1b[0m \x1b[2K and \x1b[22m more words";
  for (const auto& c : cases)
    for (std::size_t pad = 0; pad <= 33; ++pad) {
      AltScreenTracker tracker;
      const std::size_t last = c.writes.size() - 1;
      for (std::size_t i = 0; i <= last; ++i)
        tracker.scan((i == 0 ? text.substr(0, pad) : "") + c.writes[i] + (i == last ? text : ""));
      EXPECT_EQ(undo_title_pushes(tracker.titles()), c.undo) << c.writes.front() << " after " << pad;
    }
  AltScreenTracker flood;
  for (int i = 0; i < 1000; ++i) flood.scan("\x1b[22;2t");
  // A program that pushes 1000 titles gets an undo of kMaxTitleUndo pops, so the bytes sent at the
  // end stay bounded.
  EXPECT_EQ(undo_title_pushes(flood.titles()).size(), kMaxTitleUndo * std::string_view("\x1b[23;2t").size());
}

TEST(DetachScanner, FollowingTakesEveryByteIntoThePasteState) {
  struct Case {
    std::vector<std::string> reads;
    bool in_paste;
  };
  // The detach key does not stop follow(): in the third case the paste that starts after the key
  // is still seen.
  const std::vector<Case> cases = {
      {{"ab\x1c"
        "cd"},
       false},
      {{"\x1b[200~a\x1c"
        "b"},
       true},
      {{"x\x1c\x1b[200~a"}, true},
      {{"\x1b[200~a", "b\x1b[201~x\x1c"}, false},
      {{"\x1b[2", "00~a", "\x1c"}, true},
      {{"\x1b[200~a", "\x1b[20", "1~"}, false},
      {{"\x1b\x1b[200~"}, true},
      {{"\x1b[202~"}, false},
  };
  for (const auto& c : cases) {
    DetachScanner scanner;
    for (const auto& read : c.reads) scanner.follow(read);
    EXPECT_EQ(scanner.in_paste(), c.in_paste) << c.reads.front();
  }
}

}  // namespace
}  // namespace plaxon::client

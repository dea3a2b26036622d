// Escape sequences against the cells, answers and events they must produce.
#include <gtest/gtest.h>

#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {
namespace {

// The answer tests rely on the default of 20 columns and 5 rows: their expected size reports
// contain these numbers.
Terminal make(std::uint16_t cols = 20, std::uint16_t rows = 5) {
  auto t = Terminal::create(cols, rows);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Takes column before row, both from zero. A column outside the row makes at() throw, so a wrong
// index fails the test instead of reading past the end.
GridCell cell_at(Terminal& t, std::uint16_t col, std::uint16_t row) {
  std::vector<GridCell> cells;
  t.read_row(row, cells);
  return cells.at(col);
}

struct CellCase {
  const char* name;
  const char* input;
  GridCell want;  // the first cell of the screen
};

TEST(TerminalCells, EscapeSequencesGiveColourKindsInverseAndHidden) {
  // A wanted cell lists foreground, background and codepoint, with 0 for a default colour or an
  // empty cell. Inverse is already applied in the cell: red on green is read as foreground 2 and
  // background 1. Two default colours stay 0 after the swap. Hidden text keeps its colours but has
  // codepoint 0. An erased cell takes the pen's background unswapped, even when inverse is on.
  const CellCase cases[] = {
      {"plain", "A", {0, 0, 'A'}},
      {"palette fg", "\x1b[31mA", {palette_color(1), 0, 'A'}},
      {"bright fg", "\x1b[94mA", {palette_color(12), 0, 'A'}},
      {"256 fg", "\x1b[38;5;200mA", {palette_color(200), 0, 'A'}},
      {"direct bg", "\x1b[48;2;1;2;3mA", {0, direct_color(1, 2, 3), 'A'}},
      {"colon direct fg", "\x1b[38:2::9:8:7mA", {direct_color(9, 8, 7), 0, 'A'}},
      {"inverse", "\x1b[7;31;42mA", {palette_color(2), palette_color(1), 'A'}},
      {"inverse default", "\x1b[7mA", {0, 0, 'A'}},
      {"hidden keeps colours", "\x1b[8;33mA", {palette_color(3), 0, 0}},
      {"hidden off", "\x1b[8m\x1b[28mA", {0, 0, 'A'}},
      {"reset ends hidden", "\x1b[8m\x1b[mA", {0, 0, 'A'}},
      {"256 index 8 is not hidden", "\x1b[38;5;8mA", {palette_color(8), 0, 'A'}},
      {"erased with background", "\x1b[44m\x1b[K", {0, palette_color(4), 0}},
      {"inverse erased cell", "\x1b[7;44m\x1b[K", {0, palette_color(4), 0}},
      {"default resets", "\x1b[31m\x1b[39mA", {0, 0, 'A'}},
      {"wide char", "\xe7\x95\x8c", {0, 0, 0x754c}},
  };
  for (const auto& c : cases) {
    // A new terminal per case keeps the colours and attributes of one input from reaching the
    // next.
    Terminal t = make();
    t.feed(c.input);
    EXPECT_EQ(cell_at(t, 0, 0), c.want) << c.name;
  }
}

TEST(TerminalCells, DirectColourWordHasKindThenRgbBytes) {
  // The word is 0x03020102: kind 2 in the lowest byte, then red, green and blue upwards. The loop
  // takes the bytes out by shifting, so the result does not depend on the byte order of the
  // machine.
  CellColor c = direct_color(1, 2, 3);
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = (c >> (8 * i)) & 0xff;
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  // A low byte that names no known kind is read as the default colour.
  EXPECT_EQ(color_kind(0x07), ColorKind::Default);
}

TEST(TerminalCells, WideCharTailIsEmptyAndCursorAdvancesTwo) {
  Terminal t = make();
  // The wide character covers columns 0 and 1, and column 1 reads as codepoint 0. The x therefore
  // lands in column 2 and leaves the cursor at 3.
  t.feed("\xe7\x95\x8cx");
  EXPECT_EQ(cell_at(t, 1, 0).codepoint, 0u);
  EXPECT_EQ(cell_at(t, 2, 0).codepoint, 'x');
  EXPECT_EQ(t.cursor_x(), 3);
}

struct AnswerCase {
  const char* name;
  const char* query;
  // The exact bytes sent back; an empty string means that the terminal must stay silent.
  const char* answer;
};

TEST(TerminalAnswers, QueriesGetOurAnswersOnly) {
  // Size reports give height before width. Cells count as 8 x 16 pixels, so 5 rows and 20 columns
  // make 80 x 160. In mode reports 1 is set, 2 is reset and 0 is unknown. In the kitty pop case 5
  // and then 1 are pushed and one is popped, which leaves 5 as the current flags.
  const AnswerCase cases[] = {
      {"primary DA", "\x1b[c", "\x1b[?62;22;52c"},
      {"primary DA 0", "\x1b[0c", "\x1b[?62;22;52c"},
      {"secondary DA", "\x1b[>c", "\x1b[>1;10;0c"},
      {"tertiary DA", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
      {"text area in cells", "\x1b[18t", "\x1b[8;5;20t"},
      {"text area in pixels", "\x1b[14t", "\x1b[4;80;160t"},
      {"cell size", "\x1b[16t", "\x1b[6;16;8t"},
      {"cursor position", "\x1b[2;3H\x1b[6n", "\x1b[2;3R"},
      {"mode 2004 reset", "\x1b[?2004$p", "\x1b[?2004;2$y"},
      {"mode 2004 set", "\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"mode 2027 on", "\x1b[?2027$p", "\x1b[?2027;1$y"},
      {"unknown mode", "\x1b[?4242$p", "\x1b[?4242;0$y"},
      {"kitty flags", "\x1b[>5u\x1b[?u", "\x1b[?5u"},
      {"kitty pop", "\x1b[>5u\x1b[>1u\x1b[<u\x1b[?u", "\x1b[?5u"},
      {"scheme unknown: silent", "\x1b[?996n", ""},
      {"xtversion empty: silent", "\x1b[>q", ""},
      {"in-band size on set", "\x1b[?2048h", "\x1b[48;5;20;80;160t"},
  };
  for (const auto& c : cases) {
    Terminal t = make();
    // Answering is off in a new terminal, so each case has to switch it on before the query is
    // fed.
    t.answers().answers_enabled = true;
    t.feed(c.query);
    EXPECT_EQ(t.take_pty_answers(), c.answer) << c.name;
  }
}

TEST(TerminalAnswers, ColourSchemeAndXtversionFromAnswerState) {
  Terminal t = make();
  t.answers().answers_enabled = true;
  t.answers().color_scheme = ColorScheme::Dark;
  t.feed("\x1b[?996n");
  EXPECT_EQ(t.take_pty_answers(), "\x1b[?997;1n");
  // The scheme is changed between two equal queries: the answer must follow the state at the time
  // of the query, 1 for dark and 2 for light.
  t.answers().color_scheme = ColorScheme::Light;
  t.feed("\x1b[?996n");
  EXPECT_EQ(t.take_pty_answers(), "\x1b[?997;2n");
  t.answers().xtversion = "viewer 1.2";
  // The explicit parameter 0 asks for the same thing as the form without one, which the next test
  // uses.
  t.feed("\x1b[>0q");
  EXPECT_EQ(t.take_pty_answers(), "\x1bP>|viewer 1.2\x1b\\");
}

TEST(TerminalAnswers, XtversionTextNeverCarriesControlsAndIsBounded) {
  Terminal t = make();
  t.answers().answers_enabled = true;
  t.answers().xtversion = "evil\x1b\\\r\nrm -rf ~\x07" + std::string(400, 'x');
  t.feed("\x1b[>q");
  const std::string got = t.take_pty_answers();
  ASSERT_GE(got.size(), 5u);
  const std::string text = got.substr(4, got.size() - 6);
  EXPECT_EQ(text.find_first_of("\x1b\r\n\x07"), std::string::npos);
  EXPECT_EQ(text.size(), kXtversionMax);
  EXPECT_EQ(text.substr(0, 14), "evil\\rm -rf ~x");
  // A cut never splits a character.
  EXPECT_EQ(sanitize_xtversion(std::string(255, 'a') + "\xc3\xa9"), std::string(255, 'a'));
}

TEST(TerminalAnswers, NothingCollectedBeforeAnsweringIsOn) {
  Terminal t = make();
  // The queries arrive while answering is still off, and nothing may be queued for them.
  t.feed("\x1b[c\x1b[6n");
  EXPECT_EQ(t.take_pty_answers(), "");
}

TEST(TerminalAnswers, DisplayQueriesOffDropsDisplayDependentOnly) {
  Terminal t = make();
  t.answers().answers_enabled = true;
  t.answers().answer_display_queries = false;
  t.feed("\x1b[c");
  EXPECT_EQ(t.take_pty_answers(), "\x1b[?62;22;52c");
  // These ask for the size in cells, the size in pixels, in-band size reports, the cursor blink
  // mode and the cursor style, which depend on the display showing the terminal. The device
  // attributes query above does not, so it is still answered.
  const char* dropped[] = {"\x1b[18t", "\x1b[14t", "\x1b[?2048h", "\x1b[?12$p", "\x1bP$q q\x1b\\"};
  for (const char* q : dropped) {
    // The answers are taken after each query, so an unwanted one is reported under the query that
    // caused it. The message skips the leading escape byte.
    t.feed(q);
    EXPECT_EQ(t.take_pty_answers(), "") << q + 1;
  }
  // Turning the switch back on must bring answers back for later queries on the same terminal.
  t.answers().answer_display_queries = true;
  t.feed("\x1bP$q q\x1b\\");
  EXPECT_NE(t.take_pty_answers(), "");
}

TEST(TerminalAnswers, SizeReportFollowsResize) {
  Terminal t = make();
  t.answers().answers_enabled = true;
  // resize takes columns first, while the reports put rows first: 40 and 120, then 40 * 16 = 640
  // and 120 * 8 = 960 pixels.
  ASSERT_TRUE(t.resize(120, 40));
  t.feed("\x1b[18t\x1b[14t");
  EXPECT_EQ(t.take_pty_answers(), "\x1b[8;40;120t\x1b[4;640;960t");
  // A width of zero is refused by the return value.
  EXPECT_FALSE(t.resize(0, 3));
}

TEST(TerminalEvents, ProgramStatusReports) {
  struct Case {
    const char* input;
    std::vector<TerminalEvent> want;
  };
  // The state comes first, followed by key=value fields split at colons; of the fields, just the
  // id reaches the event. Percent codes are decoded after the split, so a%3Ab becomes "a:b"
  // without ending the field. A state may also be a number, as 4 for Error, but unknown words and
  // numbers give no event. The invalid byte 0xff turns into U+FFFD. For OSC 133, A with the extra
  // k=s gives no prompt start.
  const Case cases[] = {
      {"\x1b]7501;working:id=claude/1:kind=permission\x07", {ProgramStatus{"claude/1", ProgramStatusState::Working}}},
      {"\x1b]7501;clear\x1b\\", {ProgramStatus{"", ProgramStatusState::Clear}}},
      {"\x1b]7501;blocked:kind=question:message=Proceed%3F%3A yes:id=a%3Ab\x07",
       {ProgramStatus{"a:b", ProgramStatusState::Blocked}}},
      {"\x1b]7501;4:id=x\x07", {ProgramStatus{"x", ProgramStatusState::Error}}},
      {"\x1b]7501;sleeping:id=x\x07", {}},
      {"\x1b]7501;9:id=x\x07", {}},
      {"\x1b]7501;?\x07", {}},
      {"\x1b]7501;done:id=\xff\x07", {ProgramStatus{"\xef\xbf\xbd", ProgramStatusState::Done}}},
      {"\x1b]133;A\x07\x1b]133;B\x07", {PromptStart{}}},
      {"\x1b]133;A;k=s\x07", {}},
  };
  for (const auto& c : cases) {
    Terminal t = make();
    t.feed(c.input);
    EXPECT_EQ(t.take_terminal_events(), c.want) << c.input + 1;
    // Taking the events also empties the queue, so a second call returns nothing.
    EXPECT_TRUE(t.take_terminal_events().empty());
  }
}

TEST(TerminalEvents, ReportSplitAcrossWritesIsSeenOnce) {
  Terminal t = make();
  // The cuts fall inside the state word and between the two bytes of the terminator ESC \. The
  // parser has to keep its state across writes and report the status once, when the backslash
  // arrives.
  t.feed("\x1b]7501;work");
  EXPECT_TRUE(t.take_terminal_events().empty());
  t.feed("ing:id=p\x1b");
  t.feed("\\");
  EXPECT_EQ(t.take_terminal_events(), (std::vector<TerminalEvent>{ProgramStatus{"p", ProgramStatusState::Working}}));
}

TEST(TerminalState, ModesTitleScreensAndPromptMarks) {
  Terminal t = make();
  // Modes 2027 and 7 are on in a new terminal, before any output.
  EXPECT_TRUE(t.is_mode_set(2027));
  EXPECT_TRUE(t.is_mode_set(7));
  t.feed("\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b]2;hello\x07");
  EXPECT_TRUE(t.is_mode_set(1));
  EXPECT_TRUE(t.is_mode_set(2004));
  EXPECT_TRUE(t.is_mode_set(1002));
  EXPECT_TRUE(t.mouse_tracking());
  EXPECT_EQ(t.title(), "hello");
  // Changes the mode directly, without an escape sequence; is_mode_set must see it the same way.
  t.set_mode(2004, false);
  EXPECT_FALSE(t.is_mode_set(2004));
  t.feed("\x1b]2;\x07");
  // Setting an empty title counts as having none, so the result is nullopt and not an empty
  // string.
  EXPECT_EQ(t.title(), std::nullopt);
  // The mark belongs to the row the cursor is on: row 3 of the sequence is index 2, and the row
  // above stays unmarked.
  t.feed("\x1b[3;1H\x1b]133;A\x07$ ");
  EXPECT_EQ(t.row_semantic_prompt(2), PromptMark::Prompt);
  EXPECT_EQ(t.row_semantic_prompt(1), PromptMark::None);
  t.feed("\x1b[?1049h\x1b[HX");
  EXPECT_EQ(t.active_screen(), ScreenKind::Alternate);
  EXPECT_EQ(cell_at(t, 0, 0).codepoint, 'X');
  t.feed("\x1b[?1049l");
  // Back on the primary screen the prompt "$ " must still be there, untouched by the X drawn on
  // the alternate one.
  EXPECT_EQ(t.active_screen(), ScreenKind::Primary);
  EXPECT_EQ(cell_at(t, 2, 2).codepoint, 0u);
  EXPECT_EQ(cell_at(t, 0, 2).codepoint, '$');
}

TEST(TerminalState, PendingWrapAtRightEdge) {
  Terminal t = make(5, 3);
  t.feed("abcde");
  // Five characters fill five columns, and the cursor stays on index 4 with the wrap put off until
  // the next character.
  EXPECT_TRUE(t.is_cursor_pending_wrap());
  EXPECT_EQ(t.cursor_x(), 4);
  t.feed("\x1b[K");
  // Erasing to the end of the line keeps the wrap pending. Addressing the cursor ends it, even
  // when it goes to the very cell it is on, and so does a carriage return.
  EXPECT_TRUE(t.is_cursor_pending_wrap());
  t.feed("\x1b[1;5H");
  EXPECT_FALSE(t.is_cursor_pending_wrap());
  t.feed("e\r");
  EXPECT_FALSE(t.is_cursor_pending_wrap());
}

TEST(TerminalScrollback, LinesLeaveTheTopAndAreBounded) {
  Terminal t = make(10, 3);
  // Each of the 1005 lines ends with a line feed, so with the cursor row there are 1006 rows.
  // Three stay on the screen and 1003 leave at the top, while the count has to read
  // kScrollbackMaxLines.
  for (int i = 0; i < 1005; ++i) t.feed("\x1b[32mline\x1b[m\r\n");
  EXPECT_EQ(t.scrollback_rows(), kScrollbackMaxLines);
  auto row = t.read_history_row(t.scrollback_rows() - 1);
  ASSERT_TRUE(row);
  // A history row keeps the full width of ten cells. "line" fills the first four, and the last one
  // is a default cell.
  ASSERT_EQ(row->size(), 10u);
  EXPECT_EQ((*row)[0], (GridCell{palette_color(2), 0, 'l'}));
  EXPECT_EQ((*row)[9], GridCell{});
  // Valid indexes end one below the count; the count itself gives an empty result.
  EXPECT_FALSE(t.read_history_row(t.scrollback_rows()));
  // The alternate screen scrolls without feeding the scrollback.
  t.feed("\x1b[?1049h\r\n\r\n\r\n\r\n");
  EXPECT_EQ(t.scrollback_rows(), kScrollbackMaxLines);
}

TEST(TerminalScrollback, GrowingPullsLinesBack) {
  Terminal t = make(10, 3);
  t.feed("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(t.scrollback_rows(), 2u);
  ASSERT_TRUE(t.resize(10, 5));
  EXPECT_EQ(t.scrollback_rows(), 0u);
  auto cps = t.read_active_codepoints();
  EXPECT_EQ(cps[0], '1');
  EXPECT_EQ(cps[40], '5');
  EXPECT_EQ(t.cursor_y(), 4);
  ASSERT_TRUE(t.resize(10, 2));
  EXPECT_EQ(t.scrollback_rows(), 3u);
  EXPECT_EQ(t.read_active_codepoints()[0], '4');
}

TEST(TerminalReadout, RenderGridCleansAndRepeats) {
  Terminal t = make(4, 2);
  t.feed("\x1b]2;title\x07hi\r\nyo");
  auto g1 = t.read_render_grid();
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->cells.size(), 8u);
  EXPECT_EQ(g1->title, "title");
  EXPECT_EQ(g1->cursor_x, 2);
  EXPECT_EQ(g1->cursor_y, 1);
  // Reading the grid clears the dirty marks, so a reader has to keep what it read. The second read
  // shows that cleaning does not change the cells.
  EXPECT_EQ(t.dirty(), Dirty::None);
  auto g2 = t.read_render_grid();
  ASSERT_TRUE(g2);
  EXPECT_EQ(g1->cells, g2->cells);
  // A write to the first row alone must mark that row and leave the other clean, which gives
  // Partial for the whole terminal.
  t.feed("\x1b[1;1HX");
  EXPECT_EQ(t.dirty(), Dirty::Partial);
  EXPECT_TRUE(t.row_dirty(0));
  EXPECT_FALSE(t.row_dirty(1));
  Terminal fresh = make(4, 2);
  auto g3 = fresh.read_render_grid();
  EXPECT_EQ(g3->title, std::nullopt);
}

TEST(TerminalReadout, FindLastSequence) {
  const std::string seq = "\x1b[?1006h";
  // The result is where the last match starts: 2 characters, 8 for the first match and 2 more make
  // 12.
  EXPECT_EQ(find_last_sequence("ab" + seq + "cd" + seq + "e", seq), 12u);
  EXPECT_EQ(find_last_sequence("short", seq), std::nullopt);
  EXPECT_EQ(find_last_sequence("no sequence in here", seq), std::nullopt);
}

}  // namespace
}  // namespace plaxon::vt

namespace plaxon::vt {
namespace {

// Packs up to three bytes into 24 bits and writes them as four groups of six. Three bytes of 0x7f
// give the indexes 31, 55, 61 and 63, that is "f39/". Missing bytes count as zero bits and their
// characters become '='.
std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Going through unsigned char stops bytes from 0x80 up being sign-extended, which would set
    // bits of the other groups.
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

TEST(TerminalKittyGraphics, TransmissionsAreCheckedAndAnswered) {
  auto t = Terminal::create(20, 5);
  ASSERT_TRUE(t);
  t->answers().answers_enabled = true;
  // Four pixels of three bytes are 12 bytes, or 16 characters without padding. The cut at 8 in the
  // chunked case therefore falls between two groups of four.
  const std::string rgb = base64(std::string(2 * 2 * 3, '\x7f'));
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  // The wrong size case declares 3 x 2 pixels, 18 bytes, for 12 bytes of data. In the chunked case
  // the second part carries no id, yet the one answer names id 4 from the first part. No answer is
  // sent without an id, nor is an OK with q=1. Id 9 is not transmitted by an earlier case, so
  // placing it finds no image.
  const Case cases[] = {
      {"raw rgb", "\x1b_Gi=3,a=t,f=24,s=2,v=2;" + rgb + "\x1b\\", "\x1b_Gi=3;OK\x1b\\"},
      {"wrong size", "\x1b_Gi=3,f=24,s=3,v=2;" + rgb + "\x1b\\", "\x1b_Gi=3;EINVAL:data size does not match\x1b\\"},
      {"chunked", "\x1b_Gi=4,f=24,s=2,v=2,m=1;" + rgb.substr(0, 8) + "\x1b\\\x1b_Gm=0;" + rgb.substr(8) + "\x1b\\",
       "\x1b_Gi=4;OK\x1b\\"},
      {"png",
       "\x1b_Gi=7,a=T,f=100;iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
       "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\x1b\\",
       "\x1b_Gi=7;OK\x1b\\"},
      {"bad png", "\x1b_Gi=5,a=q,f=100;" + base64("not a png") + "\x1b\\",
       "\x1b_Gi=5;EBADPNG:the PNG data could not be decoded\x1b\\"},
      {"file medium refused", "\x1b_Gi=6,t=f;" + base64("/etc/passwd") + "\x1b\\",
       "\x1b_Gi=6;EINVAL:only direct transmission is supported\x1b\\"},
      {"no id, no answer", "\x1b_Gf=24,s=2,v=2;" + rgb + "\x1b\\", ""},
      {"quiet", "\x1b_Gi=3,q=1,f=24,s=2,v=2;" + rgb + "\x1b\\", ""},
      {"placement", "\x1b_Ga=p,i=9\x1b\\", "\x1b_Gi=9;ENOENT:image not found\x1b\\"},
  };
  // All cases run on one terminal in this order. Taking the answers each time also makes sure that
  // none is left over for the next case.
  for (const auto& c : cases) {
    t->feed(c.input);
    EXPECT_EQ(t->take_pty_answers(), c.want) << c.name;
  }
  // The payload never reaches the screen.
  EXPECT_EQ(t->read_active_codepoints()[0], 0u);
}

}  // namespace
}  // namespace plaxon::vt

namespace plaxon::vt {
namespace {
TEST(TerminalState, EveryTrackedModeIsSetAndReset) {
  for (int m : {1, 5, 6, 7, 12, 25, 1004, 1007, 1047, 1048, 1049, 2004, 2026, 2027, 2031, 2048}) {
    // Each mode gets a new terminal, because several of them switch screens or save the cursor and
    // could affect the next one.
    auto t = Terminal::create(10, 3);
    t->set_mode(static_cast<std::uint16_t>(m), true);
    EXPECT_TRUE(t->is_mode_set(static_cast<std::uint16_t>(m))) << m;
    t->set_mode(static_cast<std::uint16_t>(m), false);
    EXPECT_FALSE(t->is_mode_set(static_cast<std::uint16_t>(m))) << m;
  }
}

TEST(TerminalState, HostileMarginsAndRegionsAreKeptFromLibvterm) {
  auto t = Terminal::create(20, 8);
  t->answers().answers_enabled = true;
  // Left/right margin mode is refused; other modes in the same sequence pass.
  t->feed("\x1b[?69;2004h\x1b[?69$p");
  // The refused mode must look unknown in both places: not set here, and reported as 0 in the
  // answer below.
  EXPECT_FALSE(t->is_mode_set(69));
  EXPECT_TRUE(t->is_mode_set(2004));
  EXPECT_EQ(t->take_pty_answers(), "\x1b[?69;0$y");
  // A region near the bottom, then a shrink below it, then scrolling.
  t->feed("\x1b[7r\x1b[8;1H");
  // The region starts at row 7, which no longer exists after the shrink to 3 rows. The lines fed
  // next scroll and must find a valid region.
  ASSERT_TRUE(t->resize(16, 3));
  t->feed("\r\nx\r\ny\r\n");
  EXPECT_EQ(t->rows(), 3);
  // Repeating with nothing printed before does nothing (libvterm would spin).
  auto fresh = Terminal::create(10, 2);
  fresh->feed("\x1b[b\x1b[99999999b");
  EXPECT_EQ(fresh->cursor_x(), 0);
  // Repeats the b three times after "ab", so columns 1 to 4 hold b and the cursor stops at 5.
  fresh->feed("ab\x1b[3b");
  EXPECT_EQ(fresh->read_active_codepoints()[4], 'b');
  EXPECT_EQ(fresh->cursor_x(), 5);
  // A settings request libvterm cannot answer gets no answer.
  t->feed("\x1bP$qX\x1b\\");
  EXPECT_EQ(t->take_pty_answers(), "");
}

// libvterm moves the cursor back for a C1 control written in UTF-8, off the
// screen at the left edge: such controls are dropped, also when cut in two.
TEST(TerminalState, C1ControlsInUtf8LeaveTheCursorAlone) {
  auto t = make(20, 5);
  t.feed("\xc2\x9a");
  EXPECT_EQ(t.cursor_x(), 0);
  // The string is split after the hex escape, which would otherwise take the letter as another
  // digit.
  t.feed(
      "a\xc2\x85"
      "b\xc2");
  // The first byte completes the control cut off in the write before. U+00A0 comes right after the
  // C1 range and is printed, so a, b, the no-break space and c take four columns.
  t.feed(
      "\x9a\xc2\xa0"
      "c");
  EXPECT_EQ(t.cursor_x(), 4);
  const auto cps = t.read_active_codepoints();
  EXPECT_EQ(cps[0], U'a');
  EXPECT_EQ(cps[1], U'b');
  EXPECT_EQ(cps[2], 0xa0u);
  EXPECT_EQ(cps[3], U'c');
}

// A character cut at the end of a write waits for its rest; one that is
// whole, with stray continuation bytes after it, is shown at once.
TEST(TerminalState, OnlyAnUnfinishedCharacterWaitsForTheNextWrite) {
  auto t = make(20, 5);
  // The two-byte character is complete, so it may not be held back because of the stray byte. That
  // byte takes a column of its own, which puts the cursor at 2.
  t.feed("\xc3\xa9\x80");
  EXPECT_EQ(t.cursor_x(), 2);
  EXPECT_EQ(t.read_active_codepoints()[0], 0xe9u);
  // Two of three bytes show nothing yet. The third completes a wide character and moves the cursor
  // from 2 to 4.
  t.feed("\xe7\x95");
  EXPECT_EQ(t.cursor_x(), 2);
  t.feed("\x8c");
  EXPECT_EQ(t.cursor_x(), 4);
  EXPECT_EQ(t.read_active_codepoints()[2], 0x754cu);
}

// libvterm applies only the first mode of a list; every mode of it must
// take effect, as the terminal's own record of the modes says.
TEST(TerminalState, EveryModeOfAListTakesEffect) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string row;  // the first row's start
    std::uint16_t cursor_y;
  };
  // In each case the mode that matters stands second. With autowrap off, 25 characters stay on the
  // first row of 20. Insert mode moves "ab" right for the x. Origin mode homes the cursor to the
  // top of the region, row index 1, and the first row is not compared there.
  const Case cases[] = {
      {"autowrap off second", "\x1b[?1;7l" + std::string(25, 'x'), U"xxxxxxxxxxxxxxxxxxxx", 0},
      {"insert mode second", "ab\x1b[0;4h\rx", U"xab", 0},
      {"origin mode after an empty one", "\x1b[2;4r\x1b[?;6hy", U"", 1},
  };
  for (const auto& c : cases) {
    auto t = make(20, 5);
    t.feed(c.bytes);
    const auto cps = t.read_active_codepoints();
    // Compares as many cells as the expected text has, so an empty text checks nothing and leaves
    // the case to the cursor row.
    EXPECT_EQ(std::u32string(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(c.row.size())), c.row) << c.name;
    EXPECT_EQ(t.cursor_y(), c.cursor_y) << c.name;
    // The mode must also survive a snapshot, or the restored terminal would encode to other bytes.
    auto back = snapshot::decode(t.encode_snapshot());
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->encode_snapshot(), t.encode_snapshot()) << c.name;
  }
}

// libvterm overruns its 16 arguments on a longer sequence: such a sequence is
// dropped, one of 16 still takes effect.
TEST(TerminalState, SequencesWithMoreArgumentsThanLibvtermKeepsAreDropped) {
  auto t = make(20, 5);
  // Sixteen semicolons separate 17 arguments, one too many. If that sequence took effect, H would
  // move the cursor home; instead it stays at row 3, column 4. Colons count as separators as well.
  t.feed("\x1b[3;4H\x1b[" + std::string(16, ';') + "H\x1b[" + std::string(20, ':') + "m\x1b[1" + std::string(40, ';') +
         "m");
  EXPECT_EQ(t.cursor_y(), 2);
  EXPECT_EQ(t.cursor_x(), 3);
  // Fifteen semicolons make exactly 16 empty arguments. They default to row 1, column 1, so the
  // cursor goes home.
  t.feed("\x1b[" + std::string(15, ';') + "H");
  EXPECT_EQ(t.cursor_y(), 0);
  EXPECT_EQ(t.cursor_x(), 0);
}
}  // namespace
}  // namespace plaxon::vt

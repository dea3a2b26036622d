// Printable text stored straight into the grid must leave the terminal
// exactly as libvterm's own path does (fed a character at a time, every run
// is too short for the shortcut), and scrollback lines must come back as
// they left the screen.
#include <gtest/gtest.h>

#include <random>

#include "vt/formatter.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {
namespace {

Terminal make(std::uint16_t cols, std::uint16_t rows) {
  auto t = Terminal::create(cols, rows);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

std::string plain(Terminal& t) {
  Formatter f(t);
  f.set_format(Format::Plain);
  f.set_extras(extras::kScrollback);
  return *f.format_alloc();
}

void expect_same_as_bytewise(const std::string& bytes, std::uint16_t cols, std::uint16_t rows,
                             const std::string& name) {
  Terminal whole = make(cols, rows), bytewise = make(cols, rows);
  whole.feed(bytes);
  // One write per byte, except that bytes from 0x80 up stay together with
  // the byte after them: libvterm decodes UTF-8 differently across writes.
  for (size_t i = 0; i < bytes.size();) {
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
    const size_t end = std::min(j + 1, bytes.size());
    bytewise.feed(std::string_view(bytes).substr(i, end - i));
    i = end;
  }
  EXPECT_EQ(whole.encode_snapshot(), bytewise.encode_snapshot()) << name;
  EXPECT_EQ(plain(whole), plain(bytewise)) << name;
  EXPECT_EQ(whole.cursor_x(), bytewise.cursor_x()) << name;
  EXPECT_EQ(whole.cursor_y(), bytewise.cursor_y()) << name;
  EXPECT_EQ(whole.is_cursor_pending_wrap(), bytewise.is_cursor_pending_wrap()) << name;
}

struct TextCase {
  const char* name;
  std::string bytes;
};

TEST(TextPath, RunsGiveTheSameTerminalAsLibvterm) {
  const std::string run = "abcdefghijklmnopqrstuvwxyz0123456789";
  const TextCase cases[] = {
      {"plain lines scrolling",
       [&] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\x1b[3" + std::to_string(i % 8) + "m" + run + "\x1b[m tail\r\n";
         return s;
       }()},
      {"run reaching the right edge wraps", run + run + "XYZ"},
      {"run ending exactly at the edge", "\x1b[1;5H" + run.substr(0, 36)},
      {"autowrap off", "\x1b[?7l" + run + run + "!"},
      {"over wide glyphs", "\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\r\x1b[C" + run.substr(0, 6) +
                               "\r\n"
                               "ab\xe7\x95\x8c\xe7\x95\x8c\r" +
                               run.substr(0, 9)},
      {"combining mark after a run", run.substr(0, 10) + "\xcc\x81" + " next"},
      {"REP after a run", run.substr(0, 10) + "\x1b[5b"},
      {"split UTF-8 before a run", std::string("\xe7\x95") + run.substr(0, 12)},
      {"DEC graphics", "\x1b(0lqqqqqqqqqqqqqk\x1b(B plain text here"},
      {"shift out to graphics", "\x1b)0\x0eqqqqqqqqqqqq\x0f plain text here"},
      {"single shift", "\x1b*0\x1bNqqqqqqqqqqqqq"},
      {"graphics across save and restore",
       "\x1b(0\x1b"
       "7\x1b(B\x1b"
       "8qqqqqqqqqqqqq"},
      {"protected then selective erase", "\x1b[1\"qprotected text\x1b[0\"q loose text\r\x1b[?2K"},
      {"insert mode", "0123456789\r\x1b[4h" + run.substr(0, 12)},
      {"origin mode in a region", "\x1b[3;6r\x1b[?6h\x1b[2;3H" + run + "\r\n" + run + run},
      {"double-width line", "\x1b#6" + run + run},
      {"conceal and colours", "\x1b[8;38;2;1;2;3;48;5;9m" + run + "\x1b[28m" + run},
      {"pending wrap then run", std::string(40, '=') + run},
  };
  for (const auto& c : cases) expect_same_as_bytewise(c.bytes, 40, 6, c.name);
}

TEST(TextPath, RandomMixesGiveTheSameTerminalAsLibvterm) {
  // Both inputs are fed whole (libvterm's results depend on how output is
  // split into writes); a NUL, which a terminal ignores, goes before each
  // text, and in the reference before each of its characters too, so that
  // no run there is long enough.
  static const char* const kText[] = {"the quick brown fox jumps", "0123456789abcdef", " "};
  static const char* const kSequences[] = {
      "\r",
      "\n",
      "\r\n",
      "\b",
      "\t",
      "\xe7\x95\x8c",
      "e\xcc\x81",
      "\xcc\x81",
      "\xf0\x9f\x98\x80",
      "\x1b[m",
      "\x1b[1;31m",
      "\x1b[7m",
      "\x1b[8m",
      "\x1b[K",
      "\x1b[2J",
      "\x1b[3X",
      "\x1b[2@",
      "\x1b[2P",
      "\x1b[L",
      "\x1b[M",
      "\x1b[2;4r",
      "\x1b[r",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1bM",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b(0",
      "\x1b(B",
      "\x1b)0",
      "\x0e",
      "\x0f",
      "\x1b[1\"q",
      "\x1b[0\"q",
      "\x1b[3b",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[S",
      "\x1b[T",
      "\x1b#6",
      "\x1b"
      "c",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string fast, slow;
    for (int i = 0; i < 80; ++i) {
      const unsigned pick = rng() % 8;
      if (pick < 3) {
        const std::string text = kText[rng() % std::size(kText)];
        fast += '\0' + text;
        for (char c : text) slow += std::string{'\0', c};
        continue;
      }
      const std::string seq = pick == 3
                                  ? "\x1b[" + std::to_string(1 + rng() % 7) + ";" + std::to_string(1 + rng() % 30) + "H"
                                  : kSequences[rng() % std::size(kSequences)];
      fast += seq;
      slow += seq;
    }
    Terminal a = make(24, 6), b = make(24, 6);
    a.feed(fast);
    b.feed(slow);
    ASSERT_EQ(a.encode_snapshot(), b.encode_snapshot()) << "round " << round;
    ASSERT_EQ(plain(a), plain(b)) << "round " << round;
  }
}

TEST(TextPath, PlainSgrGivesTheSamePenAsLibvterm) {
  // The same parameters behind a 73, which only libvterm takes, are applied
  // by libvterm; alone they are applied without it.
  const char* const params[] = {
      "",
      "0",
      "1",
      "1;31",
      "3;4;5;7;9",
      "21",
      "1;22",
      "3;23;4;24;5;25;7;27;9;29",
      "12",
      "19;10",
      "31;42",
      "39;49",
      "97;107",
      "90;100",
      "38;5;200",
      "48;5;7",
      "38;2;1;2;3;48;2;250;0;9",
      "8;31",
      "1;31;0;32",
      "38;5;300",
      "38;5",
      "38;2;1;2",
      "1;;4",
      "1;",
  };
  for (const char* sgr : params) {
    const std::string then =
        "x\x1b"
        "7\x1b[0;44my\x1b"
        "8z\x1bP$qm\x1b\\";
    Terminal ours = make(20, 3), theirs = make(20, 3);
    ours.answers().answers_enabled = theirs.answers().answers_enabled = true;
    ours.feed("\x1b[1;35m\x1b[" + std::string(sgr) + "m" + then);
    theirs.feed("\x1b[1;35m\x1b[73;" + std::string(sgr) + "m" + then);
    EXPECT_EQ(ours.encode_snapshot(), theirs.encode_snapshot()) << sgr;
    EXPECT_EQ(ours.take_pty_answers(), theirs.take_pty_answers()) << sgr;
  }
}

TEST(TextPath, ScrollbackLinesComeBackAsTheyLeftTheScreen) {
  // One row of every kind of cell: styles, colours of each kind, wide and
  // clustered glyphs, a wide glyph cut at the edge, coloured blanks last.
  const std::string row =
      "\x1b[1;4:3;38;2;200;100;50mbold\x1b[m \xe7\x95\x8c\x1b[48;5;200m"
      "e\xcc\x81\x1b[m\xf0\x9f\x98\x80~}|\x7f\x1b[44m   \x1b[m";
  Terminal t = make(20, 3);
  t.feed(row + "\r\n");
  std::vector<GridCell> on_screen;
  t.read_row(0, on_screen);
  t.feed("\r\n\r\n\r\n");
  ASSERT_EQ(t.scrollback_rows(), 2u);
  EXPECT_EQ(*t.read_history_row(0), on_screen);
  Terminal copy = *snapshot::decode(t.encode_snapshot());
  EXPECT_EQ(*copy.read_history_row(0), on_screen);
  // Growing pulls the line back onto the screen unchanged.
  ASSERT_TRUE(t.resize(20, 6));
  std::vector<GridCell> pulled;
  t.read_row(0, pulled);
  EXPECT_EQ(pulled, on_screen);
}

}  // namespace
}  // namespace plaxon::vt

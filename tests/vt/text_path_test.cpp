// Printable text, CR and LF applied straight to the grid must leave the
// terminal exactly as libvterm's own path does (the terminal with its text
// shortcuts off), however the output is split into feeds, and scrollback
// lines must come back as they left the screen.
#include <gtest/gtest.h>

#include <random>

#include "output_pieces.hpp"
#include "terminal_impl.hpp"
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

Terminal reference(std::uint16_t cols, std::uint16_t rows) {
  Terminal t = make(cols, rows);
  t.set_text_shortcuts(false);
  return t;
}

void expect_same(Terminal& a, Terminal& b, const std::string& name) {
  EXPECT_EQ(a.encode_snapshot(), b.encode_snapshot()) << name;
  EXPECT_EQ(plain(a), plain(b)) << name;
  EXPECT_EQ(a.cursor_x(), b.cursor_x()) << name;
  EXPECT_EQ(a.cursor_y(), b.cursor_y()) << name;
  EXPECT_EQ(a.is_cursor_pending_wrap(), b.is_cursor_pending_wrap()) << name;
}

void expect_same_as_libvterm(const std::string& bytes, std::uint16_t cols, std::uint16_t rows,
                             const std::string& name) {
  Terminal whole = make(cols, rows), bytewise = make(cols, rows), slow = reference(cols, rows);
  whole.feed(bytes);
  slow.feed(bytes);
  // One write per byte, except that bytes from 0x80 up stay together with
  // the byte after them: libvterm decodes UTF-8 differently across writes.
  for (size_t i = 0; i < bytes.size();) {
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
    const size_t end = std::min(j + 1, bytes.size());
    bytewise.feed(std::string_view(bytes).substr(i, end - i));
    i = end;
  }
  expect_same(whole, slow, name);
  expect_same(bytewise, slow, name + ", fed a byte at a time");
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
      // libvterm starts these after intermediates too.
      {"OSC after an intermediate", "\x1bo\x1b+]\x0f" + run + "\a" + run},
      {"CSI after an intermediate", "ab\x1b+[2D" + run},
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
      {"line feeds at the bottom of a region", "\x1b[2;4r\x1b[4;1H" + run + "\n" + run + "\r\n\n" + run + "\x1b[r"},
      {"line feeds below a region", "\x1b[1;3r\x1b[5;1H" + run + "\n\n\n" + run},
      {"line feeds after a soft reset", "\x1b[1;3r\x1b[!p\x1b[6;1H" + run + "\r\n" + run + "\r\n"},
      {"newline mode", "\x1b[20h" + run + "\n" + run + "\n\n\n\n\n\n" + run},
      {"combining mark after a coloured run", run.substr(0, 10) + "\x1b[31m\xcc\x81 next"},
      {"combining mark after a run and SGR 8", run.substr(0, 10) + "\x1b[8;2m\xcc\x81\x1b[m"},
      // Characters libvterm printed once are stored without it after that.
      {"wide and accented characters again after a run",
       "\xe7\x95\x8c\xc3\xa9\xf0\x9f\x98\x80\r\n" + run.substr(0, 8) +
           "\xe7\x95\x8c\xc3\xa9\xf0\x9f\x98\x80x\x1b[31m\xe7\x95\x8c"},
      {"known wide characters up to the right edge",
       "\xe7\x95\x8c\r" + run.substr(0, 34) + "\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c"},
      {"known wide character over wide glyphs", "\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\r\x1b[Cx\xe7\x95\x8c\xc3\xa9"},
      {"combining mark after a known wide character", "\xe7\x95\x8c\r\n\xe7\x95\x8c\xcc\x81 next"},
      {"combining mark after a known accented character and SGR", "\xc3\xa9\r\n\xc3\xa9\x1b[1m\xcc\x81\x1b[m"},
      {"hundreds of distinct characters, twice",
       [] {
         std::string once;
         for (std::uint32_t cp = 0x4e00; cp < 0x4e00 + 300; ++cp) {
           once += static_cast<char>(0xe0 | (cp >> 12));
           once += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
           once += static_cast<char>(0x80 | (cp & 0x3f));
           once += static_cast<char>(0xc3);
           once += static_cast<char>(0x80 | (cp & 0x3f));
           if (cp % 10 == 9) once += "\r\n";
         }
         return once + once;
       }()},
  };
  for (const auto& c : cases) expect_same_as_libvterm(c.bytes, 40, 6, c.name);
}

// Output with resizes between its writes, compared with libvterm alone.
TEST(TextPath, ResizedTerminalsGiveTheSameAsLibvterm) {
  const std::string run = "abcdefghijklmnop";
  struct Step {
    std::string bytes;
    std::uint16_t cols = 0, rows = 0;  // a resize after the bytes, when set
  };
  struct Case {
    std::string name;
    std::uint16_t cols, rows;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      // libvterm keeps the region's bottom row; the screen grows below it.
      {"region to the bottom kept across a taller resize",
       20,
       6,
       {{"\x1b[2;6r\x1b[6;1H" + run, 20, 9}, {"\n" + run + "\n" + run + "\r\n" + run}}},
      {"region kept across a taller resize",
       20,
       6,
       {{"\x1b[2;4r\x1b[4;1H" + run, 20, 9}, {"\n" + run + "\n" + run + "\r\n" + run}}},
      {"region to the bottom kept across a shorter resize",
       20,
       8,
       {{"\x1b[2;6r\x1b[6;1H" + run, 20, 6}, {"\n" + run, 20, 9}, {"\n" + run + "\n" + run}}},
      {"region from the top kept across a resize",
       20,
       6,
       {{"\x1b[1;6r\x1b[6;1H" + run, 20, 9}, {"\n" + run + "\n" + run}}},
      {"wide characters in one column", 1, 4, {{"a\xe7\x95\x8c\r\nb\xe7\x95\x8c" + run}}},
      {"wide characters in one column after a resize",
       10,
       4,
       {{"\xe7\x95\x8c", 1, 4}, {"\xe7\x95\x8cxy\xe7\x95\x8c\r\n"}}},
  };
  // A bare colour introducer after text that leaves the cursor anywhere: the
  // colour stays as it was, whatever libvterm last read.
  for (const char* sgr : {"38", "48", "1;48", "31;38;48"})
    for (size_t n = 0; n <= 12; ++n)
      cases.push_back({std::string("bare SGR ") + sgr + " after " + std::to_string(n) + " characters",
                       20,
                       4,
                       {{"\x1b[38;5;9;48;2;1;2;3m" + run.substr(0, n) + "\x1b[m" + run.substr(0, n) + "\x1b[" + sgr +
                         "m" + run + "\r\n\x1b[" + sgr + "m" + run}}});
  for (const auto& c : cases) {
    Terminal fast = make(c.cols, c.rows), slow = reference(c.cols, c.rows);
    for (const auto& step : c.steps) {
      fast.feed(step.bytes);
      slow.feed(step.bytes);
      if (step.cols) {
        ASSERT_TRUE(fast.resize(step.cols, step.rows));
        ASSERT_TRUE(slow.resize(step.cols, step.rows));
      }
    }
    expect_same(fast, slow, c.name);
  }
  // And the colour left is the one before the introducer.
  Terminal t = make(20, 4);
  t.feed("ab\x1b[48mcd\x1b[41;38mef");
  EXPECT_EQ(t.encode_snapshot(), [] {
    Terminal u = make(20, 4);
    u.feed("abcd\x1b[41mef");
    return u.encode_snapshot();
  }());
}

TEST(TextPath, AResizeEndsAPendingWrapHoweverTheOutputIsCut) {
  // A row written up to the right edge leaves a pending wrap; a resize ends
  // it, so the next character lands on the same row, whether or not a
  // control came before it in an output of its own.
  struct Case {
    const char* name;
    std::string before;
    std::uint16_t cols, rows;
  };
  const std::string row = "regiOn to the bottom";  // 20 columns
  const Case cases[] = {
      {"same size", row, 20, 6},
      {"taller", row, 20, 9},
      {"wider", row, 30, 6},
      {"region to the bottom, taller", "\x1b[2;6r\x1b[6;1H" + row, 20, 9},
      {"wide character at the edge", "\x1b[6;1H" + row.substr(0, 18) + "\xe7\x95\x8c", 20, 9},
  };
  const std::string after = std::string("\0\0\x10t\nline\r\nlast", 15);
  for (const auto& c : cases) {
    for (bool shortcuts : {true, false}) {
      const std::string name = std::string(c.name) + (shortcuts ? "" : ", libvterm's path");
      auto resized = [&] {
        Terminal t = make(20, 6);
        t.set_text_shortcuts(shortcuts);
        t.feed(c.before);
        EXPECT_TRUE(t.is_cursor_pending_wrap()) << name;
        EXPECT_TRUE(t.resize(c.cols, c.rows)) << name;
        EXPECT_FALSE(t.is_cursor_pending_wrap()) << name;
        return t;
      };
      Terminal one = resized();
      const int y = one.cursor_y(), x = one.cursor_x();
      one.feed(std::string_view("\0x", 2));
      EXPECT_EQ(one.read_active_graphemes()[static_cast<size_t>(y * c.cols + x)], U"x") << name;
      EXPECT_EQ(one.cursor_y(), y) << name;
      Terminal whole = resized();
      whole.feed(after);
      for (size_t cut = 1; cut < after.size(); ++cut) {
        Terminal split = resized();
        split.feed(std::string_view(after).substr(0, cut));
        split.feed(std::string_view(after).substr(cut));
        expect_same(split, whole, name + ", cut at " + std::to_string(cut));
      }
    }
  }
}

TEST(TextPath, CharactersComeOutAlikeWhereverTheOutputIsCut) {
  const std::string row(20, 'x');
  const TextCase cases[] = {
      {"mark after an escape",
       "e\x1b"
       "e\xcc\x81 next"},
      {"mark after a NUL", "e\x00\xcc\x81 next"},
      {"modifier and joiner after a NUL", "\xf0\x9f\x91\x8d\x00\xf0\x9f\x8f\xbd\xe2\x80\x8d\xf0\x9f\x91\x8d"},
      {"mark after the cursor came back", "\xc3\xa9\xc3\xa9\r\x1b[C\xcc\x81"},
      {"stray mark over a wide glyph",
       "\xf0\x9f\x91\x8d\r\xcc\x81"
       "ab"},
      {"mark after a scrolling line feed", "\x1b[6;1Habc\n\xcc\x81z"},
      {"mark at the right edge", row + "\xcc\x81\xcc\x82z"},
      {"joiner at the right edge, autowrap off", "\x1b[?7l" + row + "ab\xe2\x80\x8d"},
      {"mark at the right edge after a NUL", row + "\x00\xcc\x81z"},
      // libvterm decodes a run of text in the character set its first byte
      // calls for.
      {"DEC graphics after a UTF-8 character",
       "\x1b(0\xc3\xa9"
       "ab\xe7\x95\x8cqq\x0e\xc3\xa9q"},
      {"mark after DEC graphics at the edge of a double-width line", "\x1b#6\x1b(0\tab\xcc\x81"},
      {"joiner after a single shift's character at the edge", "\x1b#6\t\x1bN\xe7\x95\x8c\xe2\x80\x8d"},
  };
  for (const auto& c : cases) {
    Terminal whole = make(20, 6);
    whole.feed(c.bytes);
    Terminal bytewise = make(20, 6);
    for (char b : c.bytes) bytewise.feed(std::string_view(&b, 1));
    expect_same(bytewise, whole, std::string(c.name) + ", a byte at a time");
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      for (bool shortcuts : {true, false}) {
        Terminal t = make(20, 6);
        t.set_text_shortcuts(shortcuts);
        t.feed(std::string_view(c.bytes).substr(0, cut));
        t.feed(std::string_view(c.bytes).substr(cut));
        expect_same(t, whole,
                    std::string(c.name) + ", cut at " + std::to_string(cut) + (shortcuts ? "" : ", libvterm"));
      }
    }
  }
}

TEST(TextPath, RandomMixesGiveTheSameTerminalAsLibvterm) {
  // Both are fed the same random pieces, split only between ASCII bytes
  // (libvterm decodes UTF-8, and text in other character sets next to it,
  // differently across writes).
  static const char* const kText[] = {"the quick brown fox jumps", "0123456789abcdef", " ", "x"};
  static const std::vector<std::string_view> kSequences = test::output_pieces_and({
      "\xcc\x81",
      "\x1b(0",
      "\x1b(B",
      "\x1b)0",
      "\x0e",
      "\x0f",
      "\x1b[1\"q",
      "\x1b[0\"q",
      "\x1b[3b",
      "\x1b#6",
      "\x1b"
      "c",
      "\x1b[!p",
      "\x1b[2;31m",
      "\x1b[38;5;100m",
      "\x1b[0;8m",
      "\x1bN",
      "\n\n\n",
  });
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    for (int i = 0; i < 80; ++i) {
      const unsigned pick = rng() % 8;
      if (pick < 3)
        bytes += kText[rng() % std::size(kText)];
      else if (pick == 3)
        bytes += "\x1b[" + std::to_string(1 + rng() % 7) + ";" + std::to_string(1 + rng() % 30) + "H";
      else
        bytes += kSequences[rng() % std::size(kSequences)];
    }
    Terminal a = make(24, 6), b = reference(24, 6);
    for (size_t i = 0; i < bytes.size();) {
      size_t end = std::min(bytes.size(), i + 1 + rng() % 40);
      while (end < bytes.size() &&
             (static_cast<unsigned char>(bytes[end - 1]) >= 0x80 || static_cast<unsigned char>(bytes[end]) >= 0x80))
        ++end;
      a.feed(std::string_view(bytes).substr(i, end - i));
      b.feed(std::string_view(bytes).substr(i, end - i));
      i = end;
    }
    ASSERT_EQ(a.encode_snapshot(), b.encode_snapshot()) << "round " << round;
    ASSERT_EQ(plain(a), plain(b)) << "round " << round;
    ASSERT_EQ(a.cursor_x(), b.cursor_x()) << "round " << round;
    ASSERT_EQ(a.cursor_y(), b.cursor_y()) << "round " << round;
  }
}

TEST(TextPath, CharactersCutBetweenOutputsComeOutWhole) {
  // A pty read may end inside a character; cut at every byte, the output
  // leaves the terminal as it leaves it whole.
  const std::string text =
      "ab\xe7\x95\x8c\xf0\x9f\x98\x80 caf\xc3\xa9 e\xcc\x81\r\n\xe6\xbc\xa2\xe5\xad\x97\x1b[31m\xc3\xa9\x1b[m"
      "x\xe7\x95\x8c\r\n";
  for (bool shortcuts : {true, false}) {
    Terminal whole = make(20, 4);
    whole.set_text_shortcuts(shortcuts);
    whole.feed(text);
    for (size_t cut = 1; cut < text.size(); ++cut) {
      Terminal split = make(20, 4);
      split.set_text_shortcuts(shortcuts);
      split.feed(std::string_view(text).substr(0, cut));
      split.feed(std::string_view(text).substr(cut));
      expect_same(split, whole, "cut at " + std::to_string(cut) + (shortcuts ? "" : ", libvterm's path"));
    }
  }
}

TEST(TextPath, OutputCutAnywhereGivesTheSameTerminalAsLibvterm) {
  // Text, SGR and known characters go straight to the grid; a cut inside a
  // sequence or a character hands the rest to the slower path. Cut at every
  // byte, the output leaves the terminal as libvterm's path does whole.
  const std::string text =
      "\xe7\x95\x8c\xc3\xa9 first\r\n\x1b[1;38;5;200mabc\xe7\x95\x8c\xe7\x95\x8c\x1b[0m def\x1b[38;2;1;2;3mg\xc3\xa9"
      "\x1b[4:3mh\x1b[m\xe7\x95\x8c\xcc\x81\r\nlast line\x1b[97;41m that scrolls\x1b[m\r\n\xc3\xa9\xe7\x95\x8c";
  Terminal slow = reference(12, 3);
  slow.feed(text);
  for (size_t cut = 1; cut < text.size(); ++cut) {
    Terminal split = make(12, 3);
    split.feed(std::string_view(text).substr(0, cut));
    split.feed(std::string_view(text).substr(cut));
    expect_same(split, slow, "cut at " + std::to_string(cut));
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
      "2;31",
      "8;2;1",
      "0;8",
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

TEST(TextPath, AFullScrollbackKeepsEveryLineAsItLeftTheScreen) {
  // Once the scrollback is full each new line takes the buffer of the
  // oldest: lines of every size and style follow one another, so that a
  // buffer is reused for a longer, a shorter and an empty line.
  auto line = [](int i) -> std::string {
    switch (i % 5) {
      case 0:  // a style change per cell, wide and clustered glyphs
        return "\x1b[1;38;2;1;2;" + std::to_string(i % 256) + "mA\x1b[4;48;5;9mb\x1b[m\xe7\x95\x8c\x1b[7mc\x1b[m" +
               "e\xcc\x81\x1b[31md\x1b[32me\x1b[33mf\x1b[34mg\x1b[m~\x7f";
      case 1:
        return std::to_string(i);
      case 2:
        return "";
      case 3:  // coloured blanks at the end
        return "x\x1b[44m      \x1b[m";
      default:
        return std::string(30, static_cast<char>('a' + i % 26));
    }
  };
  Terminal t = make(30, 1);
  std::vector<std::vector<GridCell>> left;
  const int total = static_cast<int>(kScrollbackMaxLines) + 321;
  for (int i = 0; i < total; ++i) {
    t.feed("\r" + line(i));
    std::vector<GridCell> row;
    t.read_row(0, row);
    left.push_back(std::move(row));
    t.feed("\r\n");
  }
  ASSERT_EQ(t.scrollback_rows(), kScrollbackMaxLines);
  const size_t first = left.size() - kScrollbackMaxLines;
  for (size_t i = 0; i < kScrollbackMaxLines; ++i) ASSERT_EQ(*t.read_history_row(i), left[first + i]) << i;
}

// Scrolling clears a row, and the scrollback keeps it, only up to the row's
// in-use bound: every cell past it must be blank.
void expect_bounds_hold(const Terminal& t, const std::string& name) {
  const detail::TerminalImpl& impl = t.impl();
  for (const detail::Buffer* b : {&impl.primary, &impl.alt})
    b->each_row([&](const detail::Row& row) {
      ASSERT_LE(row.used, row.cells.size()) << name;
      for (size_t c = row.used; c < row.cells.size(); ++c)
        ASSERT_TRUE(row.cells[c].blank()) << name << ": cell " << c << " past the bound " << row.used;
    });
}

TEST(TextPath, APromptRowHoldsOnlyTheCellsWrittenAndReadsAsAWholeRow) {
  // A prompt and a typed word on a wide screen keep a few cells, not the
  // screen's width; every other kind of change to the rest of that row
  // must still come out as libvterm's path has it.
  const std::string prompt = "$ ls -l";
  const TextCase edits[] = {
      {"nothing more", ""},
      {"coloured erase to the end", "\x1b[41m\x1b[K\x1b[m"},
      {"insert and delete far right", "\x1b[1;150H\x1b[3@x\x1b[1;100H\x1b[2P\x1b[5X!"},
      {"inserted line in a region", "\x1b[1;3r\x1b[1;1H\x1b[L\x1b[r"},
      {"reads as plain text", "\r\n\x1b[3C"},
  };
  for (const auto& e : edits) {
    Terminal a = make(200, 4), b = reference(200, 4);
    a.feed(prompt);
    b.feed(prompt);
    EXPECT_LT(a.impl().primary.line(0).cells.size(), 200u / 4) << e.name;
    a.feed(e.bytes);
    b.feed(e.bytes);
    expect_same(a, b, e.name);
    expect_bounds_hold(a, e.name);
    ASSERT_TRUE(a.resize(120, 4));
    ASSERT_TRUE(b.resize(120, 4));
    expect_same(a, b, std::string(e.name) + ", narrower");
  }
  // A row that grows past a few cells holds its width and no more.
  Terminal t = make(200, 4);
  for (int i = 0; i < 15; ++i) t.feed("\x1b[3" + std::to_string(i % 8) + "m0123456789");
  EXPECT_EQ(t.impl().primary.line(0).cells.capacity(), 200u);
}

TEST(TextPath, EveryWrittenCellIsWithinItsRowsBound) {
  // Writes of every kind (text, erases and fills in a background colour,
  // inserts, deletes, scrolls of regions, resizes), then scrolling: what
  // leaves the screen and what stays must match libvterm's path, and no
  // row may hold a written cell past its bound.
  static const char* const kPieces[] = {
      "some text", "\x1b[44m",  "\x1b[m",    "\x1b[K",       "\x1b[1K",     "\x1b[2K",     "\x1b[J", "\x1b[2J",
      "\x1b[5X",   "\x1b[3@",   "\x1b[3P",   "\x1b[2L",      "\x1b[2M",     "\x1b[S",      "\x1b[T", "\x1b[2;4r",
      "\x1b[r",    "\x1bM",     "\x1b#8",    "\xe7\x95\x8c", "\x1b[?1049h", "\x1b[?1049l", "\r\n",   "\n\n",
      "\x1b[4b",   "\x1b[1\"q", "\x1b[0\"q", "\x1b[?2K",     "\x1b[?7l",    "\x1b[?7h",
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Terminal a = make(16, 5), b = reference(16, 5);
    for (int i = 0; i < 40; ++i) {
      std::string piece;
      if (rng() % 4 == 0)
        piece = "\x1b[" + std::to_string(1 + rng() % 6) + ";" + std::to_string(1 + rng() % 18) + "H";
      else
        piece = kPieces[rng() % std::size(kPieces)];
      if (rng() % 25 == 0) {
        const auto cols = static_cast<std::uint16_t>(8 + rng() % 16), rows = static_cast<std::uint16_t>(2 + rng() % 6);
        ASSERT_TRUE(a.resize(cols, rows));
        ASSERT_TRUE(b.resize(cols, rows));
      }
      a.feed(piece);
      b.feed(piece);
      const std::string name = "round " + std::to_string(round) + ", piece " + std::to_string(i);
      expect_bounds_hold(a, name);
      expect_bounds_hold(b, name + ", libvterm's path");
      if (HasFatalFailure()) return;
    }
    a.feed("\x1b[m\x1b[r\x1b[?1049l\x1b[99;1H\n\n\n\n\n\n\n\n");
    b.feed("\x1b[m\x1b[r\x1b[?1049l\x1b[99;1H\n\n\n\n\n\n\n\n");
    ASSERT_EQ(a.encode_snapshot(), b.encode_snapshot()) << "round " << round;
    ASSERT_EQ(plain(a), plain(b)) << "round " << round;
  }
}

// A row's packed text (kept while output scrolls) must be the packing of
// its cells whenever it is held, and a row whose text is held must leave
// the screen as the same line it would be packed into.
void expect_texts_hold(Terminal& t, const std::string& name) {
  detail::TerminalImpl& impl = t.impl();
  for (int r = 0; r < impl.primary.height(); ++r) {
    const detail::RowText* text = impl.primary.held_text(r);
    if (!text) continue;
    const detail::Row& row = impl.primary.line(r);
    ASSERT_EQ(text->cells, detail::used_cells(row)) << name << ": row " << r;
    detail::PackedLine line;
    line.assign(*text, row);
    ASSERT_EQ(line.unpack(), detail::PackedLine(row, detail::used_cells(row)).unpack()) << name << ": row " << r;
  }
}

TEST(TextPath, PackedTextsOfRowsFollowEveryChange) {
  // Text of every kind the shortcuts store, then writes of every other kind
  // over and beside it, once the screen scrolls lines into the scrollback;
  // the texts must follow (or end) and the lines leave as libvterm's path
  // leaves them, also when the texts are let go of in between.
  static const char* const kPieces[] = {
      "plain words ",
      "}~{|",
      "caf\xc3\xa9 ",
      "\xe7\x95\x8c",
      "\xf0\x9f\x9a\x80",
      "e\xcc\x81",
      "\x1b[31m",
      "\x1b[1;32m",
      "\x1b[38;5;200m",
      "\x1b[48;2;1;2;3m",
      "\x1b[7m",
      "\x1b[m",
      "\x1b[0m",
      "\x1b[8m",
      "\x1b[28m",
      "\r",
      "\n",
      "\r\n",
      "\r\n",
      "\t",
      "\b",
      "\x1b[K",
      "\x1b[1K",
      "\x1b[2K",
      "\x1b[J",
      "\x1b[3X",
      "\x1b[2@",
      "\x1b[2P",
      "\x1b[L",
      "\x1b[M",
      "\x1b[S",
      "\x1b[T",
      "\x1b[2;4r",
      "\x1b[r",
      "\x1bM",
      "\x1b"
      "D",
      "\x1b#8",
      "\x1b[3b",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[A",
      "\x1b[2C",
      "\x1b[D",
      "\x1b(0q\x1b(B",
      "xxxxxxxxxxxxxxxxxxxx",
  };
  std::mt19937 rng(23);
  for (int round = 0; round < 150; ++round) {
    Terminal a = make(16, 5), b = reference(16, 5);
    const std::string start = "\r\n\r\n\r\n\r\n\r\n\r\n";  // scrolled: the texts are kept from here
    a.feed(start);
    b.feed(start);
    for (int i = 0; i < 60; ++i) {
      std::string piece;
      switch (rng() % 12) {
        case 0:
          piece = "\x1b[" + std::to_string(1 + rng() % 6) + ";" + std::to_string(1 + rng() % 18) + "H";
          break;
        case 1:
          piece = "\x1b[" + std::to_string(31 + rng() % 7) + "m" + std::string(1 + rng() % 6, 'a' + rng() % 26);
          break;
        default:
          piece = kPieces[rng() % std::size(kPieces)];
      }
      const int event = static_cast<int>(rng() % 40);
      if (event == 0) {
        const auto cols = static_cast<std::uint16_t>(8 + rng() % 16), rows = static_cast<std::uint16_t>(2 + rng() % 6);
        ASSERT_TRUE(a.resize(cols, rows));
        ASSERT_TRUE(b.resize(cols, rows));
      } else if (event == 1) {
        a.release_spare_memory();
      }
      a.feed(piece);
      b.feed(piece);
      const std::string name = "round " + std::to_string(round) + ", piece " + std::to_string(i);
      expect_texts_hold(a, name);
      if (HasFatalFailure()) return;
    }
    a.feed("\x1b[m\x1b[r\x1b[?1049l\x1b[99;1H\n\n\n\n\n\n\n\n");
    b.feed("\x1b[m\x1b[r\x1b[?1049l\x1b[99;1H\n\n\n\n\n\n\n\n");
    ASSERT_EQ(a.encode_snapshot(), b.encode_snapshot()) << "round " << round;
    ASSERT_EQ(plain(a), plain(b)) << "round " << round;
  }
}

TEST(TextPath, ScrollingOutputKeepsPackedTextsOnlyUntilReleased) {
  Terminal t = make(40, 4), slow = reference(40, 4);
  auto feed = [&](const std::string& bytes) {
    t.feed(bytes);
    slow.feed(bytes);
  };
  EXPECT_FALSE(t.holds_spare_memory());
  feed("a prompt ");  // no line has left the screen: nothing is kept
  EXPECT_FALSE(t.holds_spare_memory());
  for (int i = 0; i < 10; ++i) feed("\x1b[32mline\x1b[m " + std::to_string(i) + "\r\n");
  EXPECT_TRUE(t.holds_spare_memory());
  const std::string before = t.encode_snapshot();
  t.release_spare_memory();
  EXPECT_FALSE(t.holds_spare_memory());
  EXPECT_EQ(t.encode_snapshot(), before);
  for (int i = 10; i < 20; ++i) feed("line " + std::to_string(i) + "\r\n");
  EXPECT_TRUE(t.holds_spare_memory());
  EXPECT_EQ(t.scrollback_rows(), 17u);
  expect_same(t, slow, "released halfway");
}

TEST(TextPath, APenOfEveryAttributeAndTwoDirectColoursReachesLibvterm) {
  // The pen handed to libvterm before a mode change once made one SGR of 17
  // parameters, past what libvterm holds.
  Terminal t = make(20, 3);
  t.feed("\x1b[4m\x1b[48;2;1;2;3m\x1b[7m\x1b[9m\x1b[5m\x1b[11m\x1b[3m\x1b[38;2;236;160;54m\x1b[?6hx");
  Terminal r = reference(20, 3);
  r.feed("\x1b[4m\x1b[48;2;1;2;3m\x1b[7m\x1b[9m\x1b[5m\x1b[11m\x1b[3m\x1b[38;2;236;160;54m\x1b[?6hx");
  EXPECT_EQ(t.encode_snapshot(), r.encode_snapshot());
}

}  // namespace
}  // namespace plaxon::vt

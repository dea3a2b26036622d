// Snapshot round trips and VT repaints on real program output: a coloured
// `ls -l` listing (scrolled into the scrollback) and a full-screen program
// on the alternate screen.
#include <gtest/gtest.h>

#include <random>

#include "vt/formatter.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {
namespace {

// `ls --color=always -l` with the default dircolors, line feeds as a pty
// delivers them.
const std::string kLsOutput =
    "total 12\r\n"
    "-rw-r--r-- 1 user user    0 2026-01-02 03:04 README.md\r\n"
    "-rw-r--r-- 1 user user    0 2026-01-02 03:04 \x1b[0m\x1b[01;31marchive.tar.gz\x1b[0m\r\n"
    "lrwxrwxrwx 1 user user    7 2026-01-02 03:04 \x1b[40;31;01mbroken-link\x1b[0m -> \x1b[40;31;01mmissing\x1b[0m\r\n"
    "drwxr-xr-x 2 user user 4096 2026-01-02 03:04 \x1b[01;34mdocs\x1b[0m\r\n"
    "-rw-r--r-- 1 user user    0 2026-01-02 03:04 notes.txt\r\n"
    "-rw-r--r-- 1 user user    0 2026-01-02 03:04 \x1b[01;35mphoto.png\x1b[0m\r\n"
    "prw-r--r-- 1 user user    0 2026-01-02 03:04 \x1b[40;33mpipe\x1b[0m\r\n"
    "lrwxrwxrwx 1 user user    9 2026-01-02 03:04 \x1b[01;36mreadme-link\x1b[0m -> README.md\r\n"
    "-rwxr-xr-x 1 user user   10 2026-01-02 03:04 \x1b[01;32mrun.sh\x1b[0m\r\n"
    "drwxr-xr-x 2 user user 4096 2026-01-02 03:04 \x1b[01;34msrc\x1b[0m\r\n"
    "";

// A full-screen editor: alternate screen, keypad and cursor-key modes,
// scroll region, bracketed paste, mouse reporting, kitty keyboard flags,
// saved cursor, wide and combining characters, a reverse-video status line.
std::string editor_screen() {
  std::string s = "\x1b[?1049h\x1b[22;0;0t\x1b[>4;2m\x1b[?1h\x1b=\x1b[H\x1b[2J\x1b]2;main.cpp - edit\x07";
  s += "\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[>1u\x1b[2 q";
  const char* code[] = {
      "#include <cstdio>", "", "int main() {", "  // caf\x65\xcc\x81 \xe7\x95\x8c\xe7\x95\x8c", "  std::puts(\"hi\");",
      "  return 0;",       "}"};
  for (int i = 0; i < 7; ++i) {
    // Each line is addressed by row, gets its number in palette colour 242, and then its text
    // after two spaces. The third line is swapped for a version with a direct-colour keyword.
    s += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[38;5;242m" + std::to_string(i + 1) + "  \x1b[m";
    if (i == 2)
      s += "\x1b[1;38;2;255;100;0mint\x1b[m main() {";
    else
      s += code[i];
  }
  // Rows 8 to 22 get a tilde, which leaves rows 23 and 24 for the status line and the hidden text.
  for (int r = 8; r < 23; ++r) s += "\x1b[" + std::to_string(r) + ";1H\x1b[34m~\x1b[m";
  s += "\x1b[23;1H\x1b[7m NORMAL \x1b[27m\x1b[48;5;236m main.cpp\x1b[K\x1b[m";
  s += "\x1b[24;1H\x1b[8msecret\x1b[28m \x1b[44m\x1b[3X\x1b[m";
  // The cursor is saved at row 5, column 3, then moved to row 3, column 9 with an italic pen left
  // on. A snapshot has to carry both positions and the pen. The literal is split after the escape
  // because a hex escape would take the 7 as one more digit.
  s += "\x1b[1;22r\x1b[5;3H\x1b"
       "7\x1b[3;9H\x1b[3;38;5;81m";
  return s;
}

// ASSERT_TRUE needs a function that returns void, so the helpers that return a terminal use
// EXPECT_TRUE.
Terminal make(std::uint16_t cols, std::uint16_t rows) {
  auto t = Terminal::create(cols, rows);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Sends a terminal through encode and decode. The error text is built just when decoding failed,
// as a good result holds no error.
Terminal restore(const Terminal& t) {
  auto r = snapshot::decode(t.encode_snapshot());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

// The terminals are not const because reading the grid clears their dirty marks. A failed ASSERT
// here leaves this helper, not the calling test.
void expect_same_screen(Terminal& a, Terminal& b, const char* what) {
  auto ga = a.read_render_grid(), gb = b.read_render_grid();
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ(ga->cells, gb->cells) << what;
  EXPECT_EQ(ga->title, gb->title) << what;
  EXPECT_EQ(ga->cursor_x, gb->cursor_x) << what;
  EXPECT_EQ(ga->cursor_y, gb->cursor_y) << what;
  EXPECT_EQ(ga->active_screen, gb->active_screen) << what;
}

struct Fixture {
  const char* name;
  std::string bytes;
  std::string then;  // more output after the restore
};

std::vector<Fixture> fixtures() {
  std::string scrolled;
  // The listing has 11 lines, so 40 copies give 440 lines. With the cursor on the line after them,
  // a 24-row screen keeps 24 and 417 go to the scrollback.
  for (int i = 0; i < 40; ++i) scrolled += kLsOutput;
  // The follow-up output depends on state that cells do not show: the editor's begins with ESC 8,
  // which needs the saved cursor, and the 80 equals signs leave a wrap pending, so the next
  // character belongs on the second row.
  return {
      {"ls listing", kLsOutput, "\x1b[31mmore\x1b[m text\r\n"},
      {"ls scrolled", scrolled, "x\r\ny\r\n\x1b[44mz\x1b[K"},
      {"editor", kLsOutput + editor_screen(),
       "\x1b"
       "8typed\r\n\x1b[?1049l$ "},
      {"pending wrap", std::string(80, '='), "!"},
      // The alignment pattern fills every cell and homes the cursor.
      {"alignment pattern", "ab\x1b#8", "x"},
  };
}

TEST(Snapshot, DecodeThenEncodeGivesTheSameBytes) {
  for (const auto& f : fixtures()) {
    Terminal t = make(80, 24);
    t.feed(f.bytes);
    const std::string first = t.encode_snapshot();
    Terminal copy = restore(t);
    EXPECT_EQ(copy.encode_snapshot(), first) << f.name;
    // Equal bytes do not show that the encoder wrote everything, so the screen, scrollback count,
    // input modes and pending wrap are also compared directly.
    expect_same_screen(t, copy, f.name);
    EXPECT_EQ(copy.scrollback_rows(), t.scrollback_rows()) << f.name;
    EXPECT_EQ(copy.input_modes(), t.input_modes()) << f.name;
    EXPECT_EQ(copy.is_cursor_pending_wrap(), t.is_cursor_pending_wrap()) << f.name;
    // The restored terminal goes on exactly like the original.
    t.feed(f.then);
    copy.feed(f.then);
    EXPECT_EQ(copy.encode_snapshot(), t.encode_snapshot()) << f.name << " after more output";
    expect_same_screen(t, copy, f.name);
  }
}

TEST(Snapshot, CarriesScrollbackRowsExactly) {
  Terminal t = make(80, 24);
  for (int i = 0; i < 40; ++i) t.feed(kLsOutput);
  Terminal copy = restore(t);
  ASSERT_GT(t.scrollback_rows(), 300u);
  // Steps of 37 sample 12 of the 417 rows, from index 0 to 407.
  for (std::uint64_t i = 0; i < t.scrollback_rows(); i += 37)
    EXPECT_EQ(*copy.read_history_row(i), *t.read_history_row(i)) << i;
}

TEST(Snapshot, EveryTruncationFailsCleanly) {
  Terminal t = make(20, 4);
  // The editor screen is fed and left again, then 30 lines run through four rows, so the cut
  // snapshot also contains scrollback. The small size keeps the number of prefixes to decode low.
  t.feed(editor_screen());
  t.feed("\x1b[?1049l");
  for (int i = 0; i < 30; ++i) t.feed("\x1b[32mline\r\n");
  const std::string bytes = t.encode_snapshot();
  // Starts with the empty input and stops one byte short of the full snapshot.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = snapshot::decode(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    // rfind with position 0 tests for a prefix: the message must start with this text, whatever
    // detail follows.
    EXPECT_EQ(r.error().to_string().rfind("snapshot::Decoder::decode failed: ", 0), 0u);
  }
  // Decoding must use up the input exactly, so one extra byte is refused too.
  EXPECT_FALSE(snapshot::decode(bytes + "x"));
}

TEST(Snapshot, HostileHeadersAreRefused) {
  Terminal t = make(10, 2);
  std::string good = t.encode_snapshot();
  // Overwrites bytes in a copy and keeps the length, so the rest of the snapshot stays valid and
  // the patched field is what gets refused.
  auto with = [&](size_t at, std::string_view patch) {
    std::string b = good;
    b.replace(at, patch.size(), patch);
    return b;
  };
  EXPECT_FALSE(snapshot::decode(with(0, "PXVX")));
  EXPECT_FALSE(snapshot::decode(with(4, "\x02")));
  EXPECT_FALSE(snapshot::decode(with(5, std::string("\xff\xff\xff\xff", 4))));  // 65535 x 65535 cells
  // The explicit length is needed as the patch consists of NUL bytes. Just the first size field is
  // zeroed; the other keeps its good value.
  EXPECT_FALSE(snapshot::decode(with(5, std::string("\x00\x00", 2))));          // zero rows
  // A scrollback count far beyond the bytes that follow.
  std::string b = good;
  // A new terminal has no history, so its snapshot ends with the scrollback count. The patch sets
  // it to 0x3e8, that is 1000 rows, with no bytes behind it.
  b.replace(b.size() - 4, 4, std::string("\x00\x00\x03\xe8", 4));
  EXPECT_FALSE(snapshot::decode(b));
  // Flipped bytes either decode to something that re-encodes, or fail.
  std::mt19937 rng(7);
  Terminal busy = make(30, 6);
  busy.feed(kLsOutput);
  const std::string base = busy.encode_snapshot();
  for (int i = 0; i < 2000; ++i) {
    std::string m = base;
    // The mask runs from 1 to 255, so the chosen byte does change; a mask of 0 would test the good
    // snapshot again.
    m[rng() % m.size()] ^= static_cast<char>(1 + rng() % 255);
    if (auto r = snapshot::decode(m)) {
      // A damaged snapshot that decodes need not encode back to the same damaged bytes. What must
      // hold is that its own encoding is stable: decoding that and encoding once more gives the
      // same bytes.
      const std::string again = r->encode_snapshot();
      auto r2 = snapshot::decode(again);
      ASSERT_TRUE(r2.has_value());
      EXPECT_EQ(r2->encode_snapshot(), again);
    }
  }
}

// The model thread's repaint: a reset preamble, then the formatter's output.
const std::string kPreamble =
    "\x1b[?1049l\x1b[!p\x1b[m\x1b(B\x1b)B\x0f\x1b[?6l\x1b[?7h\x1b[4l\x1b[?5l\x1b[r\x1b[2J\x1b[H";

TEST(Formatter, VtRepaintReproducesTheScreen) {
  // A hex escape takes in each hex digit that follows it, so a slip in the literal could swallow a
  // character. The length check would notice.
  ASSERT_EQ(kPreamble.size(), 51u);
  for (const auto& f : fixtures()) {
    Terminal t = make(80, 24);
    t.feed(f.bytes);
    Formatter fmt(t);
    fmt.set_format(Format::Vt);
    fmt.set_extras(0xff6);
    auto body = fmt.format_alloc();
    ASSERT_TRUE(body) << f.name;
    Terminal copy = make(80, 24);
    // The preamble has to come first, since it leaves the alternate screen, resets modes and
    // margins and homes the cursor before the body draws.
    copy.feed(kPreamble + *body);
    EXPECT_EQ(copy.read_active_codepoints(), t.read_active_codepoints()) << f.name;
    auto a = t.read_render_grid(), b = copy.read_render_grid();
    EXPECT_EQ(a->cells, b->cells) << f.name;
    EXPECT_EQ(a->title, b->title) << f.name;
    // The repaint must restore the modes that decide what keys and mouse actions send, as well as
    // the picture. Scrollback is not compared here.
    EXPECT_EQ(copy.input_modes().mouse_tracking, t.input_modes().mouse_tracking) << f.name;
    EXPECT_EQ(copy.input_modes().kitty_flags, t.input_modes().kitty_flags) << f.name;
  }
}

TEST(Formatter, RepaintOfTheAlternateScreenKeepsThePrimaryBelow) {
  Terminal t = make(80, 24);
  t.feed(kLsOutput + editor_screen());
  Formatter fmt(t);
  fmt.set_format(Format::Vt);
  fmt.set_extras(0xff6);
  Terminal copy = make(80, 24);
  copy.feed(kPreamble + *fmt.format_alloc());
  // The primary screen is hidden while the editor runs. Leaving the alternate screen on both
  // terminals shows whether the repaint carried the screen below and its cursor row.
  t.feed("\x1b[?1049l");
  copy.feed("\x1b[?1049l");
  EXPECT_EQ(copy.read_active_codepoints(), t.read_active_codepoints());
  EXPECT_EQ(copy.cursor_y(), t.cursor_y());
}

TEST(Formatter, PlainText) {
  Terminal t = make(6, 4);
  // Trimming drops the two spaces after "ab", and the hidden "xy" comes out as an empty line. At
  // six columns "long line" wraps to "long l" and "ine", which unwrapping joins again.
  t.feed("ab  \r\n\x1b[8mxy\x1b[m\r\nlong line");
  Formatter fmt(t);
  fmt.set_trim(true);
  EXPECT_EQ(*fmt.format_alloc(), "ab\n\nlong l\nine");
  fmt.set_unwrap(true);
  EXPECT_EQ(*fmt.format_alloc(), "ab\n\nlong line");
}

}  // namespace
}  // namespace plaxon::vt

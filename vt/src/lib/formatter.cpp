// Formatter: plain text, or VT bytes that repaint the screen. The VT form
// paints rows from the home position after a clear: coloured blank runs are
// erased with ECH/EL under their background, untouched blanks are skipped
// with CUF, so empty cells stay empty (codepoint 0) in the copy.
#include "vt/formatter.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "pen_sgr.hpp"
#include "terminal_impl.hpp"

namespace plaxon::vt {
namespace detail {

namespace {

// Decimal digits appended in place: a repaint writes thousands of numbers.
void append_number(std::string& out, unsigned n) {
  // Ten digits hold the largest 32-bit value, 4294967295. They are filled from the end, and the
  // do-while makes 0 come out as one digit.
  char digits[10];
  int at = 10;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(digits + at, digits + 10);
}

// base carries its own leading semicolon: ";38" with palette index 1 appends ";38;5;1". The kind
// is told by color_kind, the index or red sits in bits 8 to 15, green and blue in the two bytes
// above. A default colour appends nothing and relies on the reset that append_sgr starts with.
void append_color(std::string& out, const char* base, CellColor c) {
  switch (color_kind(c)) {
    case ColorKind::Palette:
      out += base;
      out += ";5;";
      append_number(out, (c >> 8) & 0xff);
      break;
    case ColorKind::Direct:
      out += base;
      out += ";2;";
      append_number(out, (c >> 8) & 0xff);
      out += ';';
      append_number(out, (c >> 16) & 0xff);
      out += ';';
      append_number(out, (c >> 24) & 0xff);
      break;
    default:
      break;
  }
}

// "\e[0;...m" that sets exactly these colours and attributes, appended.
void append_sgr(std::string& out, CellColor fg, CellColor bg, std::uint16_t attrs) {
  // Starting from a reset means only what is on has to be listed, whatever the pen was before.
  // Bold and italic with default colours give "\e[0;1;3m".
  out += "\x1b[0";
  if (attrs & attr::kBold) out += ";1";
  switch ((attrs & attr::kUnderlineMask) >> attr::kUnderlineShift) {
    case 1:
      out += ";4";
      break;
    case 2:
      out += ";21";
      break;
    case 3:
      out += ";4:3";
      break;
    default:
      break;
  }
  if (attrs & attr::kItalic) out += ";3";
  if (attrs & attr::kBlink) out += ";5";
  if (attrs & attr::kReverse) out += ";7";
  if (attrs & attr::kConceal) out += ";8";
  if (attrs & attr::kStrike) out += ";9";
  // Font 0 is what the reset already selects; font 1 becomes SGR 11.
  if (int font = (attrs & attr::kFontMask) >> attr::kFontShift) {
    out += ';';
    append_number(out, static_cast<unsigned>(10 + font));
  }
  append_color(out, ";38", fg);
  append_color(out, ";48", bg);
  out += 'm';
}

// CSI n X / CSI n C: the count is left out when it is 1.
void append_counted(std::string& out, int n, char final) {
  out += "\x1b[";
  if (n != 1) append_number(out, static_cast<unsigned>(n));
  out += final;
}

}  // namespace

std::string sgr_for(CellColor fg, CellColor bg, std::uint16_t attrs) {
  std::string out;
  append_sgr(out, fg, bg, attrs);
  return out;
}

void append_cell_text(std::string& out, const Clusters& clusters, const Cell& c) {
  if (c.ch < 0x80 && c.ch != 0) {  // plain ASCII, the common cell
    out += static_cast<char>(c.ch);
    return;
  }
  // A cell holds one value even when it shows several code points; clusters turns it back into the
  // full sequence, at most kMaxChars long.
  std::uint32_t chars[kMaxChars];
  const int n = clusters.expand(c.ch, chars);
  for (int i = 0; i < n; ++i) append_utf8(out, chars[i]);
}

namespace {

// Tracks the pen of the terminal that will read the output, so that a sequence is written only
// when the pen changes. This holds only while every SGR in out goes through use().
struct Painter {
  std::string& out;
  const Clusters& clusters;
  Pen pen;  // what the copy's pen is now (attrs include kConceal)

  void use(CellColor fg, CellColor bg, std::uint16_t attrs) {
    // append_sgr has no code for protection, so cells that differ only in it must compare equal,
    // or the same sequence would be written again.
    attrs &= static_cast<std::uint16_t>(~attr::kProtected);
    Pen want{fg, bg, attrs};
    if (want == pen) return;
    append_sgr(out, fg, bg, attrs);
    pen = want;
  }
  void reset() { use(kDefaultColor, kDefaultColor, 0); }

  /// Paints one row from column 0; returns whether it ended on a soft wrap.
  bool row(const Row& r, int cols, bool flow_into_next) {
    // Scrollback lines may be shorter (trimmed) or longer (older width).
    int end = std::min(cols, static_cast<int>(r.cells.size()));
    while (end > 0 && r.cells[end - 1].blank()) --end;
    int c = 0;
    while (c < end) {
      const Cell& cell = r.cells[c];
      // A wide glyph steps over its tail below, so this meets only a tail that is not behind its
      // glyph. It writes nothing.
      if (cell.ch == kWideTail) {
        ++c;
        continue;
      }
      if (cell.ch != 0) {
        use(cell.fg, cell.bg, cell.attrs);
        append_cell_text(out, clusters, cell);
        c += cell.width == 2 ? 2 : 1;
        continue;
      }
      // Gathers neighbouring empty cells of the same look, so that one sequence covers them all.
      int run = c;
      while (run < end && r.cells[run].ch == 0 && r.cells[run].bg == cell.bg && r.cells[run].fg == cell.fg &&
             r.cells[run].attrs == cell.attrs)
        ++run;
      const int n = run - c;
      if (!cell.blank()) {
        use(cell.fg, cell.bg, cell.attrs);
        if (run == cols) {
          // EL erases through the right edge without a count. The cursor has not moved there, so
          // the row reports no soft wrap and rows() starts the next line explicitly.
          out += "\x1b[K";
          return false;
        }
        append_counted(out, n, 'X');
      }
      // ECH leaves the cursor where it is, so an erased run needs this step as well: five coloured
      // blanks give "\e[5X\e[5C". Untouched blanks get the CUF alone.
      append_counted(out, n, 'C');
      c = run;
    }
    // The copy wraps by itself only if this row was filled to its last column and more text
    // follows at once. Otherwise the line break has to be written.
    return flow_into_next && r.wrapped && end == cols;
  }

  void rows(const std::vector<const Row*>& lines, int cols) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool last = i + 1 == lines.size();
      const bool next_starts_with_text =
          !last && !lines[i + 1]->cells.empty() && !lines[i + 1]->cells[0].empty_or_tail();
      // On a soft wrap nothing goes between the rows, so the copy also marks them as one wrapped
      // line.
      if (row(*lines[i], cols, next_starts_with_text)) continue;
      if (!last) {
        // A line feed at the bottom scrolls, and the new row could take on the pen's background if
        // it were not reset first.
        reset();
        out += "\r\n";
      }
    }
  }
};

std::string osc_color_spec(Rgb c) { return fmt::format("rgb:{:02x}/{:02x}/{:02x}", c.r, c.g, c.b); }

void append_modes(std::string& out, const TerminalImpl& t) {
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    const int m = kTrackedModes[i];
    if (m == 1047 || m == 1048 || m == 1049) continue;  // screens are painted, not switched again
    // Only modes that differ from their defaults are written, so the copy is expected to start
    // from those defaults.
    if (t.modes[i] != kModeDefaults[i]) out += fmt::format("\x1b[?{}{}", m, t.modes[i] ? 'h' : 'l');
  }
  if (!t.mode(2027)) out += "\x1b[?2027l";
  // The enumerator's value is the DECSET number itself.
  if (t.mouse_tracking != MouseTracking::None) out += fmt::format("\x1b[?{}h", static_cast<int>(t.mouse_tracking));
  switch (t.mouse_format) {
    case MouseFormat::Utf8:
      out += "\x1b[?1005h";
      break;
    case MouseFormat::Sgr:
      out += "\x1b[?1006h";
      break;
    case MouseFormat::Urxvt:
      out += "\x1b[?1015h";
      break;
    case MouseFormat::SgrPixels:
      out += "\x1b[?1016h";
      break;
    default:
      break;
  }
  if (t.insert_mode) out += "\x1b[4h";
  if (t.newline_mode) out += "\x1b[20h";
  if (t.keypad_application) out += "\x1b=";
}

std::string plain_text(const TerminalImpl& t, bool unwrap, bool trim, bool scrollback) {
  std::vector<const Row*> lines;
  // lines points into history, so history must stay alive and unchanged until the text is built.
  const std::vector<Row> history = scrollback ? t.scrollback.unpack_all() : std::vector<Row>{};
  for (const Row& r : history) lines.push_back(&r);
  t.active().each_row([&](const Row& r) { lines.push_back(&r); });
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string row;
    for (const Cell& c : lines[i]->cells) {
      // The glyph before the tail has already given its text for both columns.
      if (c.ch == kWideTail) continue;
      // Concealed text reads as a blank, as it does on the screen.
      if (c.ch == 0 || (c.attrs & attr::kConceal))
        row.push_back(' ');
      else
        append_cell_text(row, t.clusters, c);
    }
    // A screen row holding only its first cells reads as all of them.
    const size_t held = lines[i]->cells.size(), width = static_cast<size_t>(t.active().cols);
    // Indices from history.size() on are screen rows. One holding 10 of 80 cells gets 70 spaces;
    // scrollback rows and rows with no cells are not padded.
    if (i >= history.size() && held > 0 && held < width) row.append(width - held, ' ');
    if (trim || (unwrap && lines[i]->wrapped)) {
      if (trim)
        while (!row.empty() && row.back() == ' ') row.pop_back();
    }
    out += row;
    // With unwrap, a wrapped row runs straight into the next one. The last row gets no newline.
    if (i + 1 < lines.size() && !(unwrap && lines[i]->wrapped)) out += '\n';
  }
  return out;
}

}  // namespace
}  // namespace detail

Result<std::string> Formatter::format_alloc() const {
  using namespace detail;
  const TerminalImpl& t = terminal_->impl();
  if (format_ == Format::Plain) return plain_text(t, unwrap_, trim_, extras_ & extras::kScrollback);
  if (format_ != Format::Vt) return fail("Formatter::set_format failed: invalid value");
  std::string out;
  // Shares out with the direct appends below, so the order of the calls is the order of the bytes.
  Painter paint{out, t.clusters, Pen{}};
  if (extras_ & extras::kPalette) {
    if (t.colors.fg) out += fmt::format("\x1b]10;{}\x1b\\", osc_color_spec(*t.colors.fg));
    if (t.colors.bg) out += fmt::format("\x1b]11;{}\x1b\\", osc_color_spec(*t.colors.bg));
    if (t.colors.cursor) out += fmt::format("\x1b]12;{}\x1b\\", osc_color_spec(*t.colors.cursor));
    if (t.colors.palette)
      for (int i = 0; i < 256; ++i) out += fmt::format("\x1b]4;{};{}\x1b\\", i, osc_color_spec((*t.colors.palette)[i]));
  }
  std::vector<const Row*> lines;
  const std::vector<Row> history =
      (extras_ & extras::kScrollback) && !t.alt_active ? t.scrollback.unpack_all() : std::vector<Row>{};
  for (const Row& r : history) lines.push_back(&r);
  // The primary screen is painted before the switch, so that the copy has it to return to when the
  // alternate screen is left.
  if (t.alt_active) {
    std::vector<const Row*> primary;
    t.primary.each_row([&](const Row& r) { primary.push_back(&r); });
    paint.rows(primary, t.primary.cols);
    // Mode 1049 saves the cursor together with the pen, so the pen is put back to default before
    // the switch.
    paint.reset();
    // Mode 1049 saves the position as well, so the cursor is first moved to the saved one. Rows
    // and columns count from 0 here and from 1 in the sequence.
    if (t.saved.valid) out += fmt::format("\x1b[{};{}H", t.saved.row + 1, t.saved.col + 1);
    out += t.mode(1049) ? "\x1b[?1049h" : "\x1b[?1047h";
    // Switching screens does not home the cursor, and Painter takes it that its first row starts
    // at the top left.
    out += "\x1b[H";
  }
  t.active().each_row([&](const Row& r) { lines.push_back(&r); });
  out.reserve(out.size() + lines.size() * (t.active().cols + 8));
  paint.rows(lines, t.active().cols);
  // Modes follow the painting because insert mode or disabled autowrap would change how the
  // painted text lands.
  if (extras_ & extras::kModes) append_modes(out, t);
  // Top 0 with bottom -1 stands for the whole screen and needs no sequence. Top 2 with bottom -1
  // on 24 rows gives "\e[3;24r". Set before the painting, a region would confine its line feeds.
  if ((extras_ & extras::kScrollRegion) && (t.scroll_top != 0 || t.scroll_bottom != -1))
    out += fmt::format("\x1b[{};{}r", t.scroll_top + 1, t.scroll_bottom < 0 ? t.active().height() : t.scroll_bottom);
  if (extras_ & extras::kKeyboard) {
    // Writes the flags in force now; the stack of pushed flags is not reproduced.
    if (t.kitty_flags()) out += fmt::format("\x1b[={};1u", t.kitty_flags());
    if (t.modify_other_keys) out += fmt::format("\x1b[>4;{}m", t.modify_other_keys);
  }
  if ((extras_ & extras::kCursorStyle) && t.cursor_style) out += fmt::format("\x1b[{} q", t.cursor_style);
  if ((extras_ & extras::kTitle) && !t.title.empty()) out += fmt::format("\x1b]2;{}\x1b\\", t.title);
  if (extras_ & extras::kPen) {
    // The terminal keeps conceal apart from its pen, while Painter expects it among the
    // attributes, so the two are joined here. This comes last because painting leaves the pen of
    // the last cell drawn.
    paint.use(t.pen.fg, t.pen.bg, static_cast<std::uint16_t>(t.pen.attrs | (t.conceal ? attr::kConceal : 0)));
  } else {
    paint.reset();
  }
  return out;
}

}  // namespace plaxon::vt

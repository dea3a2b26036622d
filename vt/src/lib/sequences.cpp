// What the terminal does with a sequence before (or instead of) libvterm:
// queries whose answers are ours (device attributes, XTVERSION, sizes,
// colour scheme, mode reports, keyboard flags), modes libvterm does not
// report, SGR 8 (conceal), titles, OSC 7501 program status, OSC 133 prompt
// marks and colour queries. Answers pass the display-dependent filter in
// pty_write(). The control sequences (CSI) themselves are csi.cpp.
#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "pen_sgr.hpp"
#include "terminal_impl.hpp"

namespace plaxon::vt::detail {
namespace {

// Counted in bytes of the cleaned UTF-8 text; sanitize_utf8 stops before a character that would
// pass the limit, so a cut title still ends on a whole character.
constexpr size_t kTitleMax = 4096;
constexpr size_t kStatusIdMax = 256;

// substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Recognises an answer by its bytes, not by who wrote it: the size report and the report for mode
// 12 built below match here. Changing the format of such an answer means changing its pattern too,
// or pty_write() stops filtering it.
bool display_dependent(std::string_view b) {
  return starts_with(b, "\x1b[48;") || starts_with(b, "\x1b]5522;") || starts_with(b, "\x1b[?12;") ||
         (starts_with(b, "\x1bP") && ends_with(b, " q\x1b\\"));
}

// Turns "%41" into "A". A '%' with fewer than two characters after it, or with "zz" after it, is
// copied as it stands. The result can hold control bytes or broken UTF-8, so the caller cleans it
// after decoding.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int v = 0;
      auto r = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      // from_chars also succeeds on a single digit, as in "%4g"; the pointer check makes sure both
      // characters were used.
      if (r.ec == std::errc() && r.ptr == in.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Widens 8 bits to 16 by repeating the byte, as 257 is 0x101: 0x80 becomes 8080 and 0xff becomes
// ffff, so full intensity stays full.
std::string color_spec(Rgb c) { return fmt::format("rgb:{:04x}/{:04x}/{:04x}", c.r * 257, c.g * 257, c.b * 257); }

}  // namespace

void TerminalImpl::feed(std::string_view bytes) { scanner.feed(bytes, *this); }

// A final of 0 asks that the parameters run to the very end of the view, so a list that is plain
// only at its start is refused.
bool TerminalImpl::apply_sgr(std::string_view params) {
  return apply_sgr_until(params.data(), params.data() + params.size(), 0) != nullptr;
}

namespace {

/// Applies one plain SGR parameter other than 38 and 48 to `p` and `hide`
/// (SGR 8); false for a parameter that is not plain.
bool sgr_param(Pen& p, bool& hide, int a) {
  auto set = [&p](std::uint16_t bit, bool on) { p.attrs = on ? (p.attrs | bit) : (p.attrs & ~bit); };
  // Replaces the whole two-bit field, so a new underline kind takes the place of the old one
  // instead of mixing with it: kind 2 over kind 1 leaves 2, not 3.
  auto underline = [&p](int kind) {
    p.attrs = static_cast<std::uint16_t>((p.attrs & ~attr::kUnderlineMask) | (kind << attr::kUnderlineShift));
  };
  if (a >= 30 && a <= 37) {
    p.fg = palette_color(static_cast<std::uint8_t>(a - 30));
  } else if (a >= 40 && a <= 47) {
    p.bg = palette_color(static_cast<std::uint8_t>(a - 40));
  } else if (a >= 90 && a <= 97) {
    // The bright colours are palette entries 8 to 15: 91 gives entry 9.
    p.fg = palette_color(static_cast<std::uint8_t>(a - 90 + 8));
  } else if (a >= 100 && a <= 107) {
    p.bg = palette_color(static_cast<std::uint8_t>(a - 100 + 8));
  } else if (a >= 10 && a <= 19) {
    // Font 0 to 9 goes into its four-bit field: 13 stores 3, and 10 stores 0, which is the default
    // font again.
    p.attrs = static_cast<std::uint16_t>((p.attrs & ~attr::kFontMask) | ((a - 10) << attr::kFontShift));
  } else {
    switch (a) {
      case 0:
        // Conceal is kept outside the pen, so a reset has to clear it separately.
        p = Pen{};
        hide = false;
        break;
      case 1:
        set(attr::kBold, true);
        break;
      case 2:
        break;  // faint is not kept
      case 3:
        set(attr::kItalic, true);
        break;
      case 4:
        underline(1);
        break;
      case 5:
        set(attr::kBlink, true);
        break;
      case 7:
        set(attr::kReverse, true);
        break;
      case 8:
        hide = true;
        break;
      case 28:
        hide = false;
        break;
      case 9:
        set(attr::kStrike, true);
        break;
      case 21:
        underline(2);
        break;
      case 22:
        set(attr::kBold, false);
        break;
      case 23:
        set(attr::kItalic, false);
        break;
      case 24:
        underline(0);
        break;
      case 25:
        set(attr::kBlink, false);
        break;
      case 27:
        set(attr::kReverse, false);
        break;
      case 29:
        set(attr::kStrike, false);
        break;
      case 39:
        p.fg = kDefaultColor;
        break;
      case 49:
        p.bg = kDefaultColor;
        break;
      default:
        // The callers then drop their copy of the pen, so one unknown parameter leaves the whole
        // sequence without effect here.
        return false;
    }
  }
  return true;
}

}  // namespace

// Returns where reading stopped: on the `final` character itself, not past it, or at `end` when
// `final` is 0. For "1;31m" with final 'm' it sets bold and palette colour 1 and returns the
// address of the 'm'. On null for a parameter it cannot take, pen, conceal and vterm_pen_stale are
// as they were.
const char* TerminalImpl::apply_sgr_until(const char* s, const char* end, char final) {
  // Parameters are read as they are applied, to a copy of the pen that is
  // kept only when all of them are plain.
  int count = 0;  // libvterm takes at most 16 parameters
  // True while another parameter is due: at the start, and after a ';' that has a digit behind it.
  bool more = true;
  // Reads one parameter of at most four digits, so the value cannot overflow. With a fifth digit,
  // reading stops in front of it and `more` goes false; the check for the final character then
  // refuses the sequence. A seventeenth parameter fails here as well.
  auto next = [&](int* value) {
    const char* first = s;
    int v = 0;
    while (s != end && *s >= '0' && *s <= '9' && s - first < 4) v = v * 10 + (*s++ - '0');
    if (s == first || count == 16) return false;
    ++count;
    *value = v;
    if (s != end && *s == ';') {
      ++s;
      // A trailing ';' or an empty parameter is libvterm's.
      return s != end && *s >= '0' && *s <= '9';
    }
    more = false;
    return true;
  };
  Pen p = pen;
  bool hide = conceal;                                      // SGR 8, kept beside the pen
  // A first character such as '?' also lands here, but the reset touches the copies alone, and the
  // check after the loop refuses the sequence because '?' is not the final character. A leading
  // ';' goes on to next(), which refuses it.
  if (s == end || ((*s < '0' || *s > '9') && *s != ';')) {  // no parameters: a reset
    p = Pen{};
    hide = false;
    more = false;
  }
  while (more) {
    int a;
    if (!next(&a)) return nullptr;
    // The colour's values are taken from the same list and count towards the 16: "38;5;196" sets
    // the foreground to palette entry 196, and "48;2;255;128;0" uses five parameters for a direct
    // background. A missing value or one above 255 refuses the whole sequence.
    if (a == 38 || a == 48) {
      CellColor& c = a == 38 ? p.fg : p.bg;
      int kind, x, y, z;
      if (!more || !next(&kind)) return nullptr;
      if (kind == 5 && more && next(&x) && x <= 255)
        c = palette_color(static_cast<std::uint8_t>(x));
      else if (kind == 2 && more && next(&x) && more && next(&y) && more && next(&z) && x <= 255 && y <= 255 &&
               z <= 255)
        c = direct_color(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(z));
      else
        return nullptr;
    } else if (!sgr_param(p, hide, a)) {
      return nullptr;
    }
  }
  // Whatever stopped the reading has to be the expected end. In "4:3m" the loop stops at ':', so
  // the sequence is refused although the 4 had already been applied to the copy.
  if (final ? s == end || *s != final : s != end) return nullptr;
  pen = p;
  conceal = hide;
  // libvterm has not seen this change; sync_vterm_pen() sends it before libvterm needs the pen.
  vterm_pen_stale = true;
  return s;
}

// The same copy-then-keep steps as apply_sgr_until() for a parameter already read. 38 and 48 do
// not qualify, as their colour follows in further parameters.
bool TerminalImpl::apply_one_sgr(int a) {
  if (a == 38 || a == 48) return false;
  Pen p = pen;
  bool hide = conceal;
  if (!sgr_param(p, hide, a)) return false;
  pen = p;
  conceal = hide;
  vterm_pen_stale = true;
  return true;
}

// To be called before libvterm does something that depends on its own pen, such as saving the
// cursor or reporting the SGR state. It costs nothing while no change is outstanding.
void TerminalImpl::sync_vterm_pen() {
  if (!vterm_pen_stale) return;
  vterm_pen_stale = false;
  // Attributes and colours in two SGRs: together they may pass the 16
  // parameters libvterm holds.
  const std::string attrs = sgr_for(kDefaultColor, kDefaultColor, pen.attrs);
  // The cut below relies on sgr_for() putting colours after attributes, so that the 'm' ending the
  // short form and the ';' in the long form hold the same place. Given "\x1b[0;1m" and
  // "\x1b[0;1;31m", cutting at 6 leaves "31m". Without colours both have the same length and no
  // second SGR is sent.
  const std::string all = sgr_for(pen.fg, pen.bg, pen.attrs);
  feed_vterm(attrs);
  if (all.size() > attrs.size()) feed_vterm("\x1b[" + all.substr(attrs.size()));
}

// Keeps our picture of the character sets in step with what libvterm is about to be told. A
// designation stores its last character in the slot it names: ")0" puts '0' in slot 1. '?' stands
// for a set that is not tracked further. Double width, once seen, is cleared here by a full reset
// ("c") and not by other escapes.
void TerminalImpl::track_escape(std::string_view tail) {
  if (tail.size() == 2 && (tail[0] == '(' || tail[0] == ')' || tail[0] == '*' || tail[0] == '+'))
    text_state.sets[tail[0] == '(' ? 0 : tail[0] == ')' ? 1 : tail[0] == '*' ? 2 : 3] = tail[1];
  else if (tail.size() == 2 && (tail[0] == '-' || tail[0] == '.' || tail[0] == '/'))
    text_state.sets[tail[0] == '-' ? 1 : tail[0] == '.' ? 2 : 3] = '?';  // 96-character sets
  else if (tail == "n")
    text_state.gl = 2;
  else if (tail == "o")
    text_state.gl = 3;
  else if (tail == "#3" || tail == "#4" || tail == "#6")
    text_state.double_width = true;
  else if (tail == "c")
    text_state = TextState{};
  else if (tail == "N" || tail == "O")
    vterm_mid_glyph = single_shift = true;  // the next character is a single shift's
}

void TerminalImpl::track_restore() {
  // Whether libvterm restores the character sets and protection with the
  // cursor is not told; plain only when both choices are.
  const TextState& s = saved_text_state;
  // If the saved and current choices agree, it makes no difference whether libvterm restored them.
  // If they differ, all four sets become unknown, and then it no longer matters which of them gl
  // selects.
  if (s.sets != text_state.sets || s.gl != text_state.gl) text_state.sets = {'?', '?', '?', '?'};
  // Where the two states differ, the flag stays on, which is the cautious reading.
  text_state.protect = text_state.protect || s.protect;
  text_state.double_width = text_state.double_width || s.double_width;
}

// Has to run before libvterm acts on the sequence, while cursor_pos() still gives the position to
// be saved.
void TerminalImpl::save_cursor() {
  int r, c;
  cursor_pos(&r, &c);
  saved_text_state = text_state;
  // Conceal travels as a bit in the saved pen's attributes; restored_cursor() takes it out again
  // from there.
  saved = SavedCursor{true, r, c,
                      Pen{pen.fg, pen.bg, static_cast<std::uint16_t>(pen.attrs | (conceal ? attr::kConceal : 0))},
                      mode(25)};
}

// Runs after libvterm has done its own restore and brings the state kept on our side into line:
// character sets, conceal and cursor visibility.
void TerminalImpl::restored_cursor() {
  if (!saved.valid) return;
  track_restore();
  conceal = (saved.pen.attrs & attr::kConceal) != 0;
  set_tracked_mode(25, saved.visible);
}

// libvterm keeps a pending wrap through some operations that end ours (a
// line deletion moving the cursor, for one). When ours ended, end libvterm's
// too by placing the cursor where it already is.
void TerminalImpl::sync_phantom() {
  if (!phantom_seen || pending_wrap) return;
  phantom_seen = false;
  int r, c;
  cursor_pos(&r, &c);
  // In origin mode (6) row numbers count from the top of the scroll region: with scroll_top 5, a
  // cursor on row 7 is sent as row 3.
  const int top = mode(6) ? scroll_top : 0;
  // A row above the region has no number in origin mode, so the cursor cannot be placed there this
  // way.
  if (r < top) return;
  feed_vterm("\x1b[" + std::to_string(r - top + 1) + ";" + std::to_string(c + 1) + "H");
}

// `raw` includes the ESC, so it holds at least one character. The order matters: what must be
// noted from the state before the sequence comes first, then libvterm gets it, then the state that
// depends on its result is settled.
void TerminalImpl::on_escape(std::string_view raw) {
  release_utf8_tail();
  vterm_text_open = false;
  std::string_view tail = raw.substr(1);
  track_escape(tail);
  if (tail == "7") {
    save_cursor();
  } else if (tail == "c") {
    hard_reset_tracking();
  } else if (tail == "8" && !saved.valid) {
    // libvterm would restore a zeroed state (black on black); with nothing
    // saved a terminal homes the cursor and resets the pen instead.
    feed_vterm("\x1b[H\x1b[m");
    conceal = false;
    pending_wrap = false;
    // The original ESC 8 is not passed on; the home and reset sent above take its place.
    return;
  } else if (tail == "=") {
    keypad_application = true;
  } else if (tail == ">") {
    keypad_application = false;
  }
  // libvterm saves its own pen on ESC 7, so a pen it has not yet been told of must reach it first,
  // or a later restore would bring back an older one.
  if (tail == "7") sync_vterm_pen();
  feed_vterm(raw);
  if (tail == "8") {
    restored_cursor();
    pending_wrap = false;
  } else if (tail == "c" || tail == "D" || tail == "E" || tail == "M" || tail == "#8") {
    // These move the cursor or redraw the screen, so a wrap waiting at the right margin no longer
    // applies.
    pending_wrap = false;
  }
  // Comes last because it compares libvterm's pending wrap with ours, which is settled just above.
  sync_phantom();
}

// Takes the modes in the order given, so of several mouse modes set in one sequence the last one
// holds.
void TerminalImpl::observe_decset(const Csi& csi, bool set) {
  for (int m : csi.args()) {
    // 1048 and 1049 save the cursor as ESC 7 does; this copy is what restored_cursor() works from.
    if (set && (m == 1048 || m == 1049)) save_cursor();
    switch (m) {
      case 9:
      case 1000:
      case 1002:
      case 1003:
        if (set)
          mouse_tracking = static_cast<MouseTracking>(m == 9 ? 9 : m);
        else if (static_cast<int>(mouse_tracking) == m)
          mouse_tracking = MouseTracking::None;
        // Mouse modes share a single value instead of a flag each. Resetting one that is not
        // current changes nothing: after setting 1000 and then 1002, a reset of 1000 leaves 1002
        // on.
        continue;
      case 1005:
      case 1006:
      case 1015:
      case 1016: {
        MouseFormat f = m == 1005   ? MouseFormat::Utf8
                        : m == 1006 ? MouseFormat::Sgr
                        : m == 1015 ? MouseFormat::Urxvt
                                    : MouseFormat::SgrPixels;
        if (set)
          mouse_format = f;
        else if (mouse_format == f)
          mouse_format = MouseFormat::X10;
        continue;
      }
      default:
        break;
    }
    if (mode_index(m) >= 0) set_tracked_mode(m, set);
  }
}

// A mode without a slot in the table is ignored.
void TerminalImpl::set_tracked_mode(int m, bool on) {
  int i = mode_index(m);
  if (i >= 0) modes[i] = on;
}

// As tracking and format are single values, at most one mode of each group reads as set.
bool TerminalImpl::dec_mode(int m) const {
  switch (m) {
    case 9:
    case 1000:
    case 1002:
    case 1003:
      return static_cast<int>(mouse_tracking) == m;
    case 1005:
      return mouse_format == MouseFormat::Utf8;
    case 1006:
      return mouse_format == MouseFormat::Sgr;
    case 1015:
      return mouse_format == MouseFormat::Urxvt;
    case 1016:
      return mouse_format == MouseFormat::SgrPixels;
    default:
      return mode(m);
  }
}

void TerminalImpl::answer_mode_request(int m) {
  static constexpr int kMouse[] = {9, 1000, 1002, 1003, 1005, 1006, 1015, 1016};
  bool known = mode_index(m) >= 0 || std::find(std::begin(kMouse), std::end(kMouse), m) != std::end(kMouse);
  // The values of a mode report: 0 not recognised, 1 set, 2 reset. With SGR mouse format on, a
  // request for 1006 is answered "\x1b[?1006;1$y".
  int value = !known ? 0 : dec_mode(m) ? 1 : 2;
  pty_write(fmt::format("\x1b[?{};{}$y", m, value));
}

// Height comes before width in both pairs. The pixel sizes are the cell counts times a fixed cell
// size, not a measurement of a display.
void TerminalImpl::answer_size_report_inband() {
  const int rows = active().height(), cols = active().cols;
  pty_write(fmt::format("\x1b[48;{};{};{};{}t", rows, cols, rows * kCellHeightPx, cols * kCellWidthPx));
}

// Each screen has its own flags, the alternate one at index 1, so switching screens changes the
// flags in force without copying them.
std::uint8_t& TerminalImpl::kitty_flags_ref() { return kitty_current[alt_active ? 1 : 0]; }
std::uint8_t TerminalImpl::kitty_flags() const { return kitty_current[alt_active ? 1 : 0]; }

void TerminalImpl::hard_reset_tracking() {
  modes = kModeDefaults;
  // Has to follow the defaults, which would overwrite it.
  set_tracked_mode(2027, true);
  insert_mode = newline_mode = keypad_application = false;
  mouse_tracking = MouseTracking::None;
  mouse_format = MouseFormat::X10;
  kitty_stack = {};
  kitty_current = {};
  modify_other_keys = 0;
  // With nothing saved, a following ESC 8 takes the branch in on_escape() that homes the cursor
  // and resets the pen.
  saved = {};
  scroll_top = 0;
  scroll_bottom = -1;
  region_unsure = false;
  title.clear();
  conceal = false;
  cursor_style = 0;
  pending_wrap = false;
}

// Expects a whole answer per call, since the filter looks at its beginning and its end. Answers
// that are held back are dropped, not queued for later.
void TerminalImpl::pty_write(std::string_view bytes) {
  if (restoring || !answers.answers_enabled) return;
  if (!answers.answer_display_queries && display_dependent(bytes)) return;
  answers.pending_pty_bytes.append(bytes);
}

void TerminalImpl::on_string(StringKind kind, std::string_view payload, bool bel, bool overflow) {
  release_utf8_tail();
  vterm_text_open = false;
  // Graphics are handled before the overflow check because their handler takes the overflow flag
  // itself; other strings that were cut short are dropped.
  if (kind == StringKind::Apc && starts_with(payload, "G")) {
    handle_kitty_graphics(payload, overflow);
    return;
  }
  if (overflow) return;
  if (kind == StringKind::Osc) {
    handle_osc(payload, bel);
  } else if (kind == StringKind::Dcs &&
             (payload == "$qm" || payload == "$q q" || payload == "$q\"q" || payload == "$qr")) {
    // Only the settings libvterm reports safely; other requests get no answer.
    std::string seq = "\x1bP";
    // The payload comes without its introducer and terminator, so both are put back for libvterm.
    seq.append(payload);
    seq.append("\x1b\\");
    // This request asks for the current SGR state, which libvterm answers from its own pen.
    if (payload == "$qm") sync_vterm_pen();
    feed_vterm(seq);
  }
}

void TerminalImpl::handle_osc(std::string_view payload, bool bel) {
  size_t semi = payload.find(';');
  std::string_view cmd = payload.substr(0, semi);
  // Without a ';' the position is npos, and npos + 1 wraps to 0, which would make the whole
  // payload the rest.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : payload.substr(semi + 1);
  if (cmd == "0" || cmd == "2") {
    title = sanitize_utf8(rest, kTitleMax);
  } else if (cmd == "7501") {
    handle_program_status(rest);
  } else if (cmd == "133") {
    handle_semantic_prompt(rest);
  } else if (cmd == "4" || cmd == "10" || cmd == "11" || cmd == "12") {
    handle_color_query(payload, bel);
  }
}

// Reads a state, then fields split by ':'. "working:id=build%201" reports state 1 with the id
// "build 1". The state may also be given as its number, so "2" means the same as "done".
void TerminalImpl::handle_program_status(std::string_view body) {
  if (restoring) return;
  size_t colon = body.find(':');
  std::string_view word = body.substr(0, colon);
  // The position of a word is its ProgramStatusState value, so the order here must follow that
  // enum.
  static constexpr std::string_view kWords[] = {"idle", "working", "done", "blocked", "error", "clear"};
  int state_value = -1;
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (word == kWords[i]) state_value = static_cast<int>(i);
  // Three digits at most keep the number small enough for an int; values above 5 are refused
  // below.
  if (state_value < 0 && !word.empty() && word.size() <= 3 &&
      std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::from_chars(word.data(), word.data() + word.size(), state_value);
  }
  if (state_value < 0 || state_value > 5) return;
  ProgramStatus report{.id = {}, .state = static_cast<ProgramStatusState>(state_value)};
  while (colon != std::string_view::npos) {
    size_t next = body.find(':', colon + 1);
    std::string_view field =
        body.substr(colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
    // Decoding comes before cleaning: "%1b" turns into an ESC that sanitize_utf8() then removes.
    // Encoding also lets an id contain ':' as "%3a". If the field is repeated, the last one
    // counts.
    if (starts_with(field, "id=")) report.id = sanitize_utf8(percent_decode(field.substr(3)), kStatusIdMax);
    colon = next;
  }
  events.emplace_back(std::move(report));
}

// Acts on mark A alone, with or without options. A continuation prompt marks its row but sends no
// event, and while restoring the row is marked without an event too.
void TerminalImpl::handle_semantic_prompt(std::string_view body) {
  if (body.empty() || body[0] != 'A' || (body.size() > 1 && body[1] != ';')) return;
  bool continuation = false;
  for (size_t i = body.find(';'); i != std::string_view::npos; i = body.find(';', i + 1)) {
    // For the last option the inner find gives npos; the length is then huge and substr cuts it to
    // what is left.
    std::string_view opt = body.substr(i + 1, body.find(';', i + 1) - i - 1);
    if (opt == "k=s" || opt == "k=c") continuation = true;
  }
  int r, c;
  cursor_pos(&r, &c);
  if (r >= 0 && r < active().height()) {
    // line() is used instead of row() because a mark changes no cells: the row is not filled out
    // to full width, and its packed text still holds.
    active().line(r).mark = static_cast<std::uint8_t>(continuation ? PromptMark::Continuation : PromptMark::Prompt);
  }
  if (!restoring && !continuation) events.emplace_back(PromptStart{});
}

void TerminalImpl::handle_color_query(std::string_view payload, bool bel) {
  // The answer ends the way the query did, with BEL or with ST.
  const std::string_view st = bel ? "\x07" : "\x1b\\";
  size_t semi = payload.find(';');
  std::string_view cmd = payload.substr(0, semi);
  // Without a ';' this is the whole payload, which fails the tests below, so nothing is answered.
  std::string_view rest = payload.substr(semi + 1);
  if (cmd == "4") {
    // Pairs of index and spec; answer each "?" whose palette entry is known.
    while (!rest.empty()) {
      // "1;?;7;?" gives two answers, for entries 1 and 7. A pair whose spec is not "?" is passed
      // over without changing the palette, and an index with no spec ends the loop.
      size_t a = rest.find(';');
      if (a == std::string_view::npos) break;
      size_t b = rest.find(';', a + 1);
      std::string_view idx = rest.substr(0, a),
                       spec = rest.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
      int i = -1;
      std::from_chars(idx.data(), idx.data() + idx.size(), i);
      if (spec == "?" && i >= 0 && i < 256 && colors.palette)
        pty_write(fmt::format("\x1b]4;{};{}{}", i, color_spec((*colors.palette)[i]), st));
      if (b == std::string_view::npos) break;
      rest = rest.substr(b + 1);
    }
    return;
  }
  if (rest != "?") return;
  // handle_osc() passes on 4, 10, 11 and 12, and 4 has returned above, so what remains here is 12,
  // the cursor. A colour that is not set gets no answer.
  const std::optional<Rgb>& c = cmd == "10" ? colors.fg : cmd == "11" ? colors.bg : colors.cursor;
  if (c) pty_write(fmt::format("\x1b]{};{}{}", cmd, color_spec(*c), st));
}

// Expects a valid codepoint up to 0x10ffff; neither the range nor surrogates are checked here.
// U+20AC becomes e2 82 ac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Gives valid UTF-8 without control characters, at most `max_bytes` long. The limit is on the
// output, which can be longer than the input, as one bad byte becomes the three bytes of U+FFFD.
std::string sanitize_utf8(std::string_view in, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    // The result for a bad byte, unless decoding succeeds below. Its length stays 1, so reading
    // resumes at the very next byte and valid text after the bad one is kept.
    std::uint32_t cp = 0xfffd;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      size_t need = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
      if (need && i + need <= in.size()) {
        // Keeps the payload bits of the lead byte: five for a two-byte sequence (mask 0x1f), four
        // for three bytes and three for four.
        std::uint32_t v = b & (0xff >> (need + 1));
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          unsigned char cb = static_cast<unsigned char>(in[i + k]);
          if ((cb & 0xc0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (cb & 0x3f);
        }
        // The smallest codepoint each length may carry, which rules out overlong forms: c0 af
        // decodes to 0x2f, below 0x80, so both bytes are replaced.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[need] && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
          cp = v;
          len = need;
        }
      }
    }
    // Tested on the decoded value, so the two-byte form c2 9b of a C1 control is dropped as well,
    // and so are tabs and line breaks.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {  // controls never pass
      i += len;
      continue;
    }
    std::string piece;
    append_utf8(piece, cp);
    // Stops before the character that would not fit; nothing after it is tried, even if shorter.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += len;
  }
  return out;
}

}  // namespace plaxon::vt::detail

namespace plaxon::vt {
// With controls dropped, the text holds no ESC or BEL that could end a string sequence it is
// placed in.
std::string sanitize_xtversion(std::string_view text) { return detail::sanitize_utf8(text, kXtversionMax); }
}  // namespace plaxon::vt

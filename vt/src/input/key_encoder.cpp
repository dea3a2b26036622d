// Key encoding: legacy xterm sequences, modifyOtherKeys (CSI 27;m;c ~) and
// the kitty keyboard protocol (CSI code;mods:event u), chosen by the modes
// in force.
#include <fmt/core.h>

#include <array>
#include <string>

#include "vt/input.hpp"

namespace plaxon::vt {
namespace {

// Turns one key event into the bytes a terminal program reads, and resolves key names to Key
// codes. KeyEncoder::encode drops composing events, then hands everything to encode_kitty if a
// kitty flag is set. Otherwise the first match wins, in this order: function-key table,
// application keypad, modifyOtherKeys, the fixed keys such as Enter, control characters, and last
// the event's own text. The helpers are stateless lookups; the only state is the mode copy in
// KeyEncoder, which set_options_from must refresh before encoding. An empty string means nothing
// is sent.
constexpr std::array<std::string_view, kKeyCount> kNames = {
    "backquote",
    "backslash",
    "bracket_left",
    "bracket_right",
    "comma",
    "digit_0",
    "digit_1",
    "digit_2",
    "digit_3",
    "digit_4",
    "digit_5",
    "digit_6",
    "digit_7",
    "digit_8",
    "digit_9",
    "equal",
    "intl_backslash",
    "intl_ro",
    "intl_yen",
    "a",
    "b",
    "c",
    "d",
    "e",
    "f",
    "g",
    "h",
    "i",
    "j",
    "k",
    "l",
    "m",
    "n",
    "o",
    "p",
    "q",
    "r",
    "s",
    "t",
    "u",
    "v",
    "w",
    "x",
    "y",
    "z",
    "minus",
    "period",
    "quote",
    "semicolon",
    "slash",
    "alt_left",
    "alt_right",
    "backspace",
    "caps_lock",
    "context_menu",
    "control_left",
    "control_right",
    "enter",
    "meta_left",
    "meta_right",
    "shift_left",
    "shift_right",
    "space",
    "tab",
    "convert",
    "kana_mode",
    "non_convert",
    "delete",
    "end",
    "help",
    "home",
    "insert",
    "page_down",
    "page_up",
    "arrow_down",
    "arrow_left",
    "arrow_right",
    "arrow_up",
    "num_lock",
    "numpad_0",
    "numpad_1",
    "numpad_2",
    "numpad_3",
    "numpad_4",
    "numpad_5",
    "numpad_6",
    "numpad_7",
    "numpad_8",
    "numpad_9",
    "numpad_add",
    "numpad_backspace",
    "numpad_clear",
    "numpad_clear_entry",
    "numpad_comma",
    "numpad_decimal",
    "numpad_divide",
    "numpad_enter",
    "numpad_equal",
    "numpad_memory_add",
    "numpad_memory_clear",
    "numpad_memory_recall",
    "numpad_memory_store",
    "numpad_memory_subtract",
    "numpad_multiply",
    "numpad_paren_left",
    "numpad_paren_right",
    "numpad_subtract",
    "numpad_separator",
    "numpad_up",
    "numpad_down",
    "numpad_right",
    "numpad_left",
    "numpad_begin",
    "numpad_home",
    "numpad_end",
    "numpad_insert",
    "numpad_delete",
    "numpad_page_up",
    "numpad_page_down",
    "escape",
    "f1",
    "f2",
    "f3",
    "f4",
    "f5",
    "f6",
    "f7",
    "f8",
    "f9",
    "f10",
    "f11",
    "f12",
    "f13",
    "f14",
    "f15",
    "f16",
    "f17",
    "f18",
    "f19",
    "f20",
    "f21",
    "f22",
    "f23",
    "f24",
    "f25",
    "fn",
    "fn_lock",
    "print_screen",
    "scroll_lock",
    "pause",
    "browser_back",
    "browser_favorites",
    "browser_forward",
    "browser_home",
    "browser_refresh",
    "browser_search",
    "browser_stop",
    "eject",
    "launch_app_1",
    "launch_app_2",
    "launch_mail",
    "media_play_pause",
    "media_select",
    "media_stop",
    "media_track_next",
    "media_track_previous",
    "power",
    "sleep",
    "audio_volume_down",
    "audio_volume_mute",
    "audio_volume_up",
    "wake_up",
    "copy",
    "cut",
    "paste",
};

constexpr char kEsc = '\x1b';

struct Functional {
  Key key;
  char final;  // CSI/SS3 final, or '~'
  // Written out only for '~' finals; letter finals get a literal 1, and only when modifiers
  // follow.
  int number;  // number before '~' (or 1)
  bool ss3;    // SS3 form without modifiers (F1-F4)
};

// The '~' numbers have gaps (no 16, 22, 27 or 30), so they are listed, not computed from the key.
// F21 to F25 have no row and fall through to the later branches.
constexpr Functional kFunctional[] = {
    {Key::ArrowUp, 'A', 1, false},   {Key::ArrowDown, 'B', 1, false}, {Key::ArrowRight, 'C', 1, false},
    {Key::ArrowLeft, 'D', 1, false}, {Key::Home, 'H', 1, false},      {Key::End, 'F', 1, false},
    {Key::Insert, '~', 2, false},    {Key::Delete, '~', 3, false},    {Key::PageUp, '~', 5, false},
    {Key::PageDown, '~', 6, false},  {Key::F1, 'P', 1, true},         {Key::F2, 'Q', 1, true},
    {Key::F3, 'R', 1, true},         {Key::F4, 'S', 1, true},         {Key::F5, '~', 15, false},
    {Key::F6, '~', 17, false},       {Key::F7, '~', 18, false},       {Key::F8, '~', 19, false},
    {Key::F9, '~', 20, false},       {Key::F10, '~', 21, false},      {Key::F11, '~', 23, false},
    {Key::F12, '~', 24, false},      {Key::F13, '~', 25, false},      {Key::F14, '~', 26, false},
    {Key::F15, '~', 28, false},      {Key::F16, '~', 29, false},      {Key::F17, '~', 31, false},
    {Key::F18, '~', 32, false},      {Key::F19, '~', 33, false},      {Key::F20, '~', 34, false},
};

// The result points into the static table, so it stays valid; null tells the caller to try its
// other branches.
const Functional* functional(Key k) {
  for (const auto& f : kFunctional)
    if (f.key == k) return &f;
  return nullptr;
}

// Both ends are included. Callers do arithmetic on the offset from `lo`, so the enumerators
// between must stay consecutive.
bool in_range(Key k, Key lo, Key hi) {
  auto v = static_cast<std::uint16_t>(k);
  return v >= static_cast<std::uint16_t>(lo) && v <= static_cast<std::uint16_t>(hi);
}

/// The unshifted character of a key on a US layout, or 0.
std::uint32_t base_char(Key k) {
  // Relies on A to Z being consecutive in Key: C is 22 and A is 20, which gives 'a' + 2 = 'c'.
  if (in_range(k, Key::A, Key::Z)) return 'a' + (static_cast<int>(k) - static_cast<int>(Key::A));
  if (in_range(k, Key::Digit0, Key::Digit9)) return '0' + (static_cast<int>(k) - static_cast<int>(Key::Digit0));
  switch (k) {
    case Key::Backquote:
      return '`';
    case Key::Backslash:
      return '\\';
    case Key::BracketLeft:
      return '[';
    case Key::BracketRight:
      return ']';
    case Key::Comma:
      return ',';
    case Key::Equal:
      return '=';
    case Key::Minus:
      return '-';
    case Key::Period:
      return '.';
    case Key::Quote:
      return '\'';
    case Key::Semicolon:
      return ';';
    case Key::Slash:
      return '/';
    case Key::Space:
      return ' ';
    default:
      return 0;
  }
}

/// xterm's modifier parameter: 1 + shift 1, alt 2, ctrl 4, super 8.
int xterm_mods(std::uint16_t m) {
  // The mask can't be sent as it is, because it has ctrl as 2 and alt as 4 while the wire has them
  // swapped. Shift+Ctrl gives 1 + 1 + 4 = 6; no modifiers give 1.
  return 1 + ((m & mods::kShift) ? 1 : 0) + ((m & mods::kAlt) ? 2 : 0) + ((m & mods::kCtrl) ? 4 : 0) +
         ((m & mods::kSuper) ? 8 : 0);
}

/// kitty's modifier parameter adds caps lock (64) and num lock (128).
int kitty_mods(std::uint16_t m) {
  // A lock alone lifts the result above 1: caps lock gives 65, so encode_kitty then writes a
  // modifier field.
  return xterm_mods(m) + ((m & mods::kCapsLock) ? 64 : 0) + ((m & mods::kNumLock) ? 128 : 0);
}

// Decodes the first UTF-8 character. Empty text, a bad lead byte or a sequence cut short gives 0,
// which callers treat as no usable character.
std::uint32_t first_codepoint(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  int n = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || static_cast<int>(s.size()) < n) return 0;
  // Keeps the payload bits of the lead byte, then adds six per following byte. For C3 A9, n is 2,
  // the mask is 0x1f, and 3 << 6 | 0x29 gives 0xE9.
  std::uint32_t cp = b & (0xff >> (n + 1));
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

std::string functional_legacy(const Functional& f, std::uint16_t m, bool app_cursor) {
  const int xm = xterm_mods(m);
  // Delete is ESC[3~ and Shift+Delete is ESC[3;2~; the modifier field is left out when it would be
  // 1.
  if (f.final == '~') return xm > 1 ? fmt::format("\x1b[{};{}~", f.number, xm) : fmt::format("\x1b[{}~", f.number);
  // Tested before the SS3 forms because those carry no modifiers here: Ctrl+Up is ESC[1;5A even in
  // application cursor mode.
  if (xm > 1) return fmt::format("\x1b[1;{}{}", xm, f.final);
  // Home and End follow the cursor key mode along with the arrows. F1 to F4 use SS3 whatever that
  // mode is.
  const bool cursor =
      f.final == 'A' || f.final == 'B' || f.final == 'C' || f.final == 'D' || f.final == 'H' || f.final == 'F';
  if (f.ss3 || (cursor && app_cursor)) return fmt::format("\x1bO{}", f.final);
  return fmt::format("\x1b[{}", f.final);
}

/// Keypad keys in application mode (SS3 forms).
char keypad_app_final(Key k) {
  if (in_range(k, Key::Numpad0, Key::Numpad9))
    return static_cast<char>('p' + (static_cast<int>(k) - static_cast<int>(Key::Numpad0)));
  // Apart from 'X' for equal, each final is the key's ASCII code plus 0x40: '+' is 0x2b and
  // becomes 0x6b, 'k'. The digits above follow the same rule.
  switch (k) {
    case Key::NumpadEnter:
      return 'M';
    case Key::NumpadAdd:
      return 'k';
    case Key::NumpadSubtract:
      return 'm';
    case Key::NumpadMultiply:
      return 'j';
    case Key::NumpadDivide:
      return 'o';
    case Key::NumpadDecimal:
      return 'n';
    case Key::NumpadEqual:
      return 'X';
    case Key::NumpadComma:
      return 'l';
    default:
      // Zero means no application form; encode tests the result as a condition and carries on.
      return 0;
  }
}

/// The control character for Ctrl+c in legacy encoding, or -1.
int ctrl_char(std::uint32_t c) {
  // Both cases fold to the same byte, so Ctrl+C and Ctrl+Shift+C are each 3. modifyOtherKeys
  // exists to separate such pairs.
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 1);
  // The digits 2 to 8 are xterm's aliases for control characters that are awkward to type, so
  // Ctrl+3 sends ESC and Ctrl+8 sends DEL.
  switch (c) {
    case ' ':
    case '@':
    case '2':
      return 0;
    case '[':
    case '3':
      return 0x1b;
    case '\\':
    case '4':
      return 0x1c;
    case ']':
    case '5':
      return 0x1d;
    case '^':
    case '6':
    case '~':
      return 0x1e;
    case '_':
    case '7':
    case '/':
    case '-':
      return 0x1f;
    case '8':
    case '?':
      return 0x7f;
    default:
      // Failure has to be -1, since 0 is a real result (NUL, from Ctrl+Space).
      return -1;
  }
}

// Used when the event has no unshifted codepoint. Keys without a character get the protocol's
// private-use numbers; others fall back to the US layout, and 0 means the key has no code.
std::uint32_t kitty_code(Key k) {
  switch (k) {
    case Key::Escape:
      return 27;
    case Key::Enter:
      return 13;
    case Key::Tab:
      return 9;
    case Key::Backspace:
      return 127;
    case Key::CapsLock:
      return 57358;
    case Key::ScrollLock:
      return 57359;
    case Key::NumLock:
      return 57360;
    case Key::PrintScreen:
      return 57361;
    case Key::Pause:
      return 57362;
    case Key::ContextMenu:
      return 57363;
    case Key::NumpadDecimal:
      return 57409;
    case Key::NumpadDivide:
      return 57410;
    case Key::NumpadMultiply:
      return 57411;
    case Key::NumpadSubtract:
      return 57412;
    case Key::NumpadAdd:
      return 57413;
    case Key::NumpadEnter:
      return 57414;
    case Key::NumpadEqual:
      return 57415;
    case Key::NumpadSeparator:
      return 57416;
    case Key::ShiftLeft:
      return 57441;
    case Key::ControlLeft:
      return 57442;
    case Key::AltLeft:
      return 57443;
    case Key::MetaLeft:
      return 57444;
    case Key::ShiftRight:
      return 57447;
    case Key::ControlRight:
      return 57448;
    case Key::AltRight:
      return 57449;
    case Key::MetaRight:
      return 57450;
    default:
      break;
  }
  // Numpad5 gives 57399 + 5 = 57404. Both ranges need their Key values to stay consecutive.
  if (in_range(k, Key::Numpad0, Key::Numpad9)) return 57399 + (static_cast<int>(k) - static_cast<int>(Key::Numpad0));
  if (in_range(k, Key::F13, Key::F25)) return 57376 + (static_cast<int>(k) - static_cast<int>(Key::F13));
  return base_char(k);
}

// Includes the lock keys, not just the held modifiers. encode_kitty keeps these silent unless all
// keys are to be reported.
bool is_modifier_key(Key k) {
  switch (k) {
    case Key::ShiftLeft:
    case Key::ShiftRight:
    case Key::ControlLeft:
    case Key::ControlRight:
    case Key::AltLeft:
    case Key::AltRight:
    case Key::MetaLeft:
    case Key::MetaRight:
    case Key::CapsLock:
    case Key::NumLock:
    case Key::Fn:
    case Key::FnLock:
      return true;
    default:
      return false;
  }
}

std::string encode_kitty(const KeyEvent& ev, std::uint8_t flags) {
  // Flag 1 is not tested, because encode comes here only when some flag is set.
  const bool report_events = flags & 2, report_alternates = flags & 4, report_all = flags & 8, report_text = flags & 16;
  if (ev.action == KeyAction::Release && !report_events) return {};
  if (is_modifier_key(ev.key) && !report_all) return {};
  const std::uint16_t m = ev.mods & mods::kMask;
  // Used only to decide whether the key is plain text: a modifier spent on producing the text must
  // not turn it into an escape sequence. The reported modifiers come from `m`, which still
  // includes it.
  const std::uint16_t effective = m & ~ev.consumed_mods;
  const int km = kitty_mods(m);
  // The protocol's event numbers differ from KeyAction, where release is 0, so the enum can't be
  // cast.
  const int event = ev.action == KeyAction::Press ? 1 : ev.action == KeyAction::Repeat ? 2 : 3;
  const bool text_key = !ev.text.empty() && first_codepoint(ev.text) >= 0x20 &&
                        (effective & (mods::kCtrl | mods::kAlt | mods::kSuper)) == 0;

  // Plain text stays text unless every key is to be reported.
  if (text_key && !report_all && event != 3) return ev.text;
  // These three keep their legacy bytes so that a shell stays usable if a program leaves the
  // protocol on. Locks don't count as modifiers here, but Shift does: Shift+Enter becomes
  // ESC[13;2u.
  if (!report_all && event != 3 && (m & (mods::kCtrl | mods::kAlt | mods::kSuper | mods::kShift)) == 0) {
    if (ev.key == Key::Enter) return "\r";
    if (ev.key == Key::Tab) return "\t";
    if (ev.key == Key::Backspace) return "\x7f";
  }
  std::string modpart;
  // The event type is a subfield of the modifiers, so a repeat without modifiers still needs the
  // leading 1, giving "1:2". Releasing a key with Ctrl held gives "5:3". A plain press leaves the
  // field empty.
  if (km > 1 || (report_events && event != 1)) {
    modpart = fmt::format("{}", km);
    if (report_events && event != 1) modpart += fmt::format(":{}", event);
  }
  // F13 to F20 have rows for the legacy encoding, but kitty gives them codes of their own, so they
  // skip this branch: F13 becomes ESC[57376u.
  if (const Functional* f = functional(ev.key); f && !(ev.key >= Key::F13 && ev.key <= Key::F20)) {
    // F3's usual final 'R' would look like a cursor position report, so it is sent as ESC[13~
    // instead.
    const int number = ev.key == Key::F3 ? 13 : f->number;
    if (f->final == '~' || ev.key == Key::F3)
      return modpart.empty() ? fmt::format("\x1b[{}~", number) : fmt::format("\x1b[{};{}~", number, modpart);
    // No SS3 form and no cursor key mode here: F1 is ESC[P, and a repeated Up with event reporting
    // is ESC[1;1:2A.
    return modpart.empty() ? fmt::format("\x1b[{}", f->final) : fmt::format("\x1b[1;{}{}", modpart, f->final);
  }
  std::uint32_t code = ev.unshifted_codepoint ? ev.unshifted_codepoint : kitty_code(ev.key);
  // The code names the key without Shift, so an uppercase letter is lowered: 65 becomes 97.
  if (code >= 'A' && code <= 'Z') code += 32;
  if (code == 0) return text_key ? ev.text : std::string();
  std::string out = fmt::format("\x1b[{}", code);
  const std::uint32_t shifted = first_codepoint(ev.text);
  // Shift+a with text "A" gives 97:65. The subfield is dropped when the text has no usable
  // character or matches the code.
  if (report_alternates && (m & mods::kShift) && shifted && shifted != code) out += fmt::format(":{}", shifted);
  std::string textpart;
  if (report_text && report_all && event != 3 && !ev.text.empty() && first_codepoint(ev.text) >= 0x20) {
    std::string_view t = ev.text;
    while (!t.empty()) {
      std::uint32_t cp = first_codepoint(t);
      auto b = static_cast<unsigned char>(t[0]);
      // Steps by the length the lead byte announces. The min below keeps a sequence cut short from
      // moving past the end of the view.
      size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
      textpart += textpart.empty() ? fmt::format("{}", cp) : fmt::format(":{}", cp);
      t.remove_prefix(std::min(n, t.size()));
    }
  }
  // Fields are positional, so text without modifiers needs a filler 1: 'a' with flags 24 is
  // ESC[97;1;97u.
  if (!modpart.empty() || !textpart.empty()) out += ";" + (modpart.empty() ? std::string("1") : modpart);
  if (!textpart.empty()) out += ";" + textpart;
  out += 'u';
  return out;
}

}  // namespace

std::optional<Key> key_from_name(std::string_view name) {
  // Key counts from 1, so "a" at index 19 is Key::A, 20. kNames must keep the enum's order, or
  // names resolve to the wrong keys. Matching is exact and case-sensitive.
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Key>(i + 1);
  return std::nullopt;
}

std::string KeyEncoder::encode(const KeyEvent& ev) const {
  // Comes before the kitty branch, so composition silences that protocol too.
  if (ev.composing) return {};
  if (modes_.kitty_flags) return encode_kitty(ev, modes_.kitty_flags);
  // The legacy encodings have no release form; a repeat is encoded like a press.
  if (ev.action == KeyAction::Release) return {};
  const std::uint16_t m = ev.mods & mods::kMask;
  // Drops modifiers already used to make the text, so a character typed with Ctrl+Alt consumed
  // gets neither an ESC prefix nor control mapping.
  const std::uint16_t effective = m & ~ev.consumed_mods;
  const bool ctrl = effective & mods::kCtrl, alt = effective & mods::kAlt;
  const std::string alt_prefix = alt ? std::string(1, kEsc) : std::string();

  // Passes `m`, not `effective`, so a consumed modifier still shows in a function key's parameter.
  if (const Functional* f = functional(ev.key)) return functional_legacy(*f, m, modes_.cursor_keys_application);
  if (modes_.keypad_application) {
    if (char k = keypad_app_final(ev.key)) {
      const int xm = xterm_mods(m);
      // The modifier digit sits between the O and the final: Ctrl with keypad plus gives ESC O5k.
      return xm > 1 ? fmt::format("\x1bO{}{}", xm, k) : fmt::format("\x1bO{}", k);
    }
  }
  // Returns before modifyOtherKeys and the Alt prefix, so modifiers don't change keypad Enter
  // outside application mode.
  if (ev.key == Key::NumpadEnter) return modes_.newline_mode ? "\r\n" : "\r";

  // The client's layout wins; the US table only fills in when no codepoint was given.
  const std::uint32_t base = ev.unshifted_codepoint ? ev.unshifted_codepoint : base_char(ev.key);
  // modifyOtherKeys: keys whose modified form legacy encoding cannot tell apart.
  if (modes_.modify_other_keys && (ctrl || alt || (effective & mods::kSuper))) {
    std::uint32_t code = base;
    if (ev.key == Key::Enter)
      code = 13;
    else if (ev.key == Key::Tab)
      code = 9;
    else if (ev.key == Key::Backspace)
      code = 127;
    else if (ev.key == Key::Escape)
      code = 27;
    // Level 2 reports every combination that has a code. Otherwise only those legacy bytes would
    // lose: Ctrl+1 has no control character and becomes ESC[27;5;49~, while Ctrl+C stays 3 and
    // Alt+a stays ESC a. Ctrl+Shift+letter is reported, since its byte would equal the one without
    // Shift.
    const bool ambiguous = modes_.modify_other_keys == 2 ||
                           (code != 0 && !(ctrl && !alt && code >= 'a' && code <= 'z' && !(effective & mods::kShift)) &&
                            ctrl_char(code) < 0) ||
                           (ctrl && (effective & mods::kShift) && code >= 'a' && code <= 'z') ||
                           (ctrl && (code == 13 || code == 9 || code == 127 || code == 27));
    if (code != 0 && ambiguous) {
      std::uint32_t shown = code;
      // With unconsumed Shift the produced character is reported: Ctrl+Shift+a with text "A" gives
      // ESC[27;6;65~.
      if ((effective & mods::kShift) && !ev.text.empty() && first_codepoint(ev.text) != code && ev.key != Key::Enter)
        shown = first_codepoint(ev.text);
      return fmt::format("\x1b[27;{};{}~", xterm_mods(effective), shown);
    }
  }
  switch (ev.key) {
    case Key::Enter:
      return alt_prefix + (modes_.newline_mode ? "\r\n" : "\r");
    case Key::Tab:
      // Reads Shift from `m`, so back-tab works even if Shift was consumed; Alt adds no prefix to
      // it.
      return (m & mods::kShift) ? std::string("\x1b[Z") : alt_prefix + "\t";
    case Key::Backspace:
      return alt_prefix + (ctrl ? "\x08" : "\x7f");
    case Key::Escape:
      return alt_prefix + "\x1b";
    default:
      break;
  }
  if (ctrl) {
    // The unshifted character is preferred, so Ctrl+Shift+6 on a US layout maps '6' to 0x1e, the
    // same as Ctrl+^.
    std::uint32_t c = base ? base : first_codepoint(ev.text);
    int cc = ctrl_char(c);
    // Built by length because Ctrl+Space yields a NUL, which a C string would drop. A key without
    // a control character goes on to its text.
    if (cc >= 0) return alt_prefix + std::string(1, static_cast<char>(cc));
  }
  if (!ev.text.empty()) return alt_prefix + ev.text;
  // Covers clients that give no text while Alt is held: Alt+x still sends ESC x.
  if (alt && base) return alt_prefix + std::string(1, static_cast<char>(base));
  return {};
}

}  // namespace plaxon::vt

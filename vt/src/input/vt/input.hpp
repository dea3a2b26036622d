// Key, mouse, paste and focus encoding: client input events turned into the
// bytes a program expects under the modes it has set.
//
// Everything here is a plain value type without references to a terminal:
// the terminal hands over its modes as an InputModes record, and the
// session keeps one InputEncoders under its input lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plaxon::vt {

/// Modifier mask (16 bits; only the low 10 are used).
namespace mods {
inline constexpr std::uint16_t kShift = 1u << 0;
inline constexpr std::uint16_t kCtrl = 1u << 1;
inline constexpr std::uint16_t kAlt = 1u << 2;
inline constexpr std::uint16_t kSuper = 1u << 3;
inline constexpr std::uint16_t kCapsLock = 1u << 4;
inline constexpr std::uint16_t kNumLock = 1u << 5;
inline constexpr std::uint16_t kShiftRight = 1u << 6;  ///< the right-hand key is the one held
inline constexpr std::uint16_t kCtrlRight = 1u << 7;
inline constexpr std::uint16_t kAltRight = 1u << 8;
inline constexpr std::uint16_t kSuperRight = 1u << 9;
inline constexpr std::uint16_t kMask = 0x3ff;
}  // namespace mods

enum class MouseTracking : std::uint16_t { None = 0, X10 = 9, Normal = 1000, Button = 1002, Any = 1003 };
enum class MouseFormat : std::uint8_t { X10 = 0, Utf8 = 1, Sgr = 2, Urxvt = 3, SgrPixels = 4 };

/// The terminal modes that input encoding consults.
struct InputModes {
  std::uint16_t rows = 0, cols = 0;
  bool cursor_keys_application = false;  ///< DEC mode 1
  bool keypad_application = false;       ///< DECKPAM
  bool bracketed_paste = false;          ///< 2004
  bool focus_reporting = false;          ///< 1004
  bool alternate_scroll = false;         ///< 1007
  bool alternate_screen = false;
  bool newline_mode = false;  ///< ANSI mode 20: Enter sends CR LF
  MouseTracking mouse_tracking = MouseTracking::None;
  MouseFormat mouse_format = MouseFormat::X10;
  std::uint8_t kitty_flags = 0;        ///< kitty keyboard flags in force
  std::uint8_t modify_other_keys = 0;  ///< xterm modifyOtherKeys level 0..2
  friend bool operator==(const InputModes&, const InputModes&) = default;
};

/// Key codes: the position in the list of key names, counting from 1.
enum class Key : std::uint16_t {
  Unidentified = 0,
  Backquote = 1,
  Backslash = 2,
  BracketLeft = 3,
  BracketRight = 4,
  Comma = 5,
  Digit0 = 6,
  Digit1 = 7,
  Digit2 = 8,
  Digit3 = 9,
  Digit4 = 10,
  Digit5 = 11,
  Digit6 = 12,
  Digit7 = 13,
  Digit8 = 14,
  Digit9 = 15,
  Equal = 16,
  IntlBackslash = 17,
  IntlRo = 18,
  IntlYen = 19,
  A = 20,
  B = 21,
  C = 22,
  D = 23,
  E = 24,
  F = 25,
  G = 26,
  H = 27,
  I = 28,
  J = 29,
  K = 30,
  L = 31,
  M = 32,
  N = 33,
  O = 34,
  P = 35,
  Q = 36,
  R = 37,
  S = 38,
  T = 39,
  U = 40,
  V = 41,
  W = 42,
  X = 43,
  Y = 44,
  Z = 45,
  Minus = 46,
  Period = 47,
  Quote = 48,
  Semicolon = 49,
  Slash = 50,
  AltLeft = 51,
  AltRight = 52,
  Backspace = 53,
  CapsLock = 54,
  ContextMenu = 55,
  ControlLeft = 56,
  ControlRight = 57,
  Enter = 58,
  MetaLeft = 59,
  MetaRight = 60,
  ShiftLeft = 61,
  ShiftRight = 62,
  Space = 63,
  Tab = 64,
  Convert = 65,
  KanaMode = 66,
  NonConvert = 67,
  Delete = 68,
  End = 69,
  Help = 70,
  Home = 71,
  Insert = 72,
  PageDown = 73,
  PageUp = 74,
  ArrowDown = 75,
  ArrowLeft = 76,
  ArrowRight = 77,
  ArrowUp = 78,
  NumLock = 79,
  Numpad0 = 80,
  Numpad1 = 81,
  Numpad2 = 82,
  Numpad3 = 83,
  Numpad4 = 84,
  Numpad5 = 85,
  Numpad6 = 86,
  Numpad7 = 87,
  Numpad8 = 88,
  Numpad9 = 89,
  NumpadAdd = 90,
  NumpadBackspace = 91,
  NumpadClear = 92,
  NumpadClearEntry = 93,
  NumpadComma = 94,
  NumpadDecimal = 95,
  NumpadDivide = 96,
  NumpadEnter = 97,
  NumpadEqual = 98,
  NumpadMemoryAdd = 99,
  NumpadMemoryClear = 100,
  NumpadMemoryRecall = 101,
  NumpadMemoryStore = 102,
  NumpadMemorySubtract = 103,
  NumpadMultiply = 104,
  NumpadParenLeft = 105,
  NumpadParenRight = 106,
  NumpadSubtract = 107,
  NumpadSeparator = 108,
  NumpadUp = 109,
  NumpadDown = 110,
  NumpadRight = 111,
  NumpadLeft = 112,
  NumpadBegin = 113,
  NumpadHome = 114,
  NumpadEnd = 115,
  NumpadInsert = 116,
  NumpadDelete = 117,
  NumpadPageUp = 118,
  NumpadPageDown = 119,
  Escape = 120,
  F1 = 121,
  F2 = 122,
  F3 = 123,
  F4 = 124,
  F5 = 125,
  F6 = 126,
  F7 = 127,
  F8 = 128,
  F9 = 129,
  F10 = 130,
  F11 = 131,
  F12 = 132,
  F13 = 133,
  F14 = 134,
  F15 = 135,
  F16 = 136,
  F17 = 137,
  F18 = 138,
  F19 = 139,
  F20 = 140,
  F21 = 141,
  F22 = 142,
  F23 = 143,
  F24 = 144,
  F25 = 145,
  Fn = 146,
  FnLock = 147,
  PrintScreen = 148,
  ScrollLock = 149,
  Pause = 150,
  BrowserBack = 151,
  BrowserFavorites = 152,
  BrowserForward = 153,
  BrowserHome = 154,
  BrowserRefresh = 155,
  BrowserSearch = 156,
  BrowserStop = 157,
  Eject = 158,
  LaunchApp1 = 159,
  LaunchApp2 = 160,
  LaunchMail = 161,
  MediaPlayPause = 162,
  MediaSelect = 163,
  MediaStop = 164,
  MediaTrackNext = 165,
  MediaTrackPrevious = 166,
  Power = 167,
  Sleep = 168,
  AudioVolumeDown = 169,
  AudioVolumeMute = 170,
  AudioVolumeUp = 171,
  WakeUp = 172,
  Copy = 173,
  Cut = 174,
  Paste = 175,
};
inline constexpr std::uint16_t kKeyCount = 175;
/// The key of a name ("arrow_up", "a", "f12"...); none for an unknown name.
std::optional<Key> key_from_name(std::string_view name);

enum class KeyAction : std::uint8_t { Release = 0, Press = 1, Repeat = 2 };

struct KeyEvent {
  Key key = Key::Unidentified;
  KeyAction action = KeyAction::Press;
  std::uint16_t mods = 0;
  std::uint16_t consumed_mods = 0;  ///< modifiers used up producing `text`
  std::string text;                 ///< UTF-8 text the key produces, may be empty
  std::uint32_t unshifted_codepoint = 0;
  bool composing = false;
};

/// Legacy, modifyOtherKeys and kitty keyboard encodings, as the modes ask.
class KeyEncoder {
 public:
  void set_options_from(const InputModes& modes) { modes_ = modes; }
  /// Bytes for the event; empty when the key sends nothing.
  std::string encode(const KeyEvent& event) const;

 private:
  InputModes modes_;
};

enum class MouseAction : std::uint8_t { Press = 0, Release = 1, Motion = 2 };

struct MouseEncoderSize {
  std::uint32_t size = 40;  ///< byte size of the record, kept for callers that check it
  std::uint32_t screen_width = 0, screen_height = 0;
  std::uint32_t cell_width = 0, cell_height = 0;
  std::uint32_t padding_top = 0, padding_bottom = 0, padding_right = 0, padding_left = 0;
  friend bool operator==(const MouseEncoderSize&, const MouseEncoderSize&) = default;
};

struct MouseEvent {
  MouseAction action = MouseAction::Press;
  std::optional<std::uint8_t> button;  ///< 1 left, 2 right, 3 middle, 4..11 further buttons
  std::uint16_t mods = 0;
  float x = 0, y = 0;  ///< pixels from the grid's top-left corner
};

/// X10, normal, button and any-motion tracking in X10, UTF-8, SGR, urxvt and
/// SGR-pixel formats.
class MouseEncoder {
 public:
  void set_options_from(const InputModes& modes);
  void set_size(const MouseEncoderSize& size) { size_ = size; }
  void set_any_button_pressed(bool on) { any_button_pressed_ = on; }
  std::string encode(const MouseEvent& event) const;

 private:
  MouseTracking tracking_ = MouseTracking::None;
  MouseFormat format_ = MouseFormat::X10;
  MouseEncoderSize size_;
  bool any_button_pressed_ = false;
};

/// One mouse event as the input handling hands it over.
struct MouseInput {
  float x = 0, y = 0;
  std::uint32_t cell_width = 0, cell_height = 0;  ///< 0 reads as 1
  std::uint16_t mods = 0;
  std::uint8_t action = 0;  ///< 0 press, 1 release, 2 motion
  bool has_button = false;
  std::uint8_t button = 0;
  bool any_button_pressed = false;
};

/// Encoders and the mode copy of one session.
struct InputEncoders {
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_cell;  ///< column, row
  KeyEncoder key_encoder;
  MouseEncoder mouse_encoder;
  MouseEvent mouse_event;
  MouseEncoderSize encoder_size;
  bool encoder_size_valid = false;
  std::uint16_t rows = 0, cols = 0;
  bool bracketed_paste = false;
  bool focus_reporting = false;
  bool mouse_tracking = false;
  bool alternate_screen = false;
  bool alternate_scroll = false;
  bool cursor_keys_application = false;
  bool pixel_mouse = false;
};

/// Brings the encoders and the mode copy up to date, probing for pixel
/// mouse reports when mode 1016 is on.
void sync_input_encoders(InputEncoders& enc, const InputModes& modes);
void set_mouse_encoder_size(InputEncoders& enc, std::uint32_t cell_width, std::uint32_t cell_height);
std::string encode_mouse_event(InputEncoders& enc, const MouseInput& input);
/// Appends |count| presses of `button` at the input's position.
void encode_wheel_notches(std::string& out, InputEncoders& enc, const MouseInput& input, std::uint8_t button,
                          std::int32_t count);

/// Paste text as the program should receive it. Bracketed: wrapped in
/// ESC[200~ ... ESC[201~ with ESC bytes removed so the text cannot end the
/// paste early; otherwise line feeds become carriage returns.
std::string encode_paste(std::string_view text, bool bracketed);
/// Focus-in or focus-out report.
std::string encode_focus(bool focused);

}  // namespace plaxon::vt

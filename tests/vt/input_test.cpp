// Key and mouse encoding tables per mode.
#include <gtest/gtest.h>

#include <cmath>

#include "vt/input.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {
namespace {

// Builds one key event. The name must be in the key list, because the lookup result is
// dereferenced unchecked. "consumed" holds the modifiers already used up in producing the text:
// Shift with "a" gives the text "A" and consumes kShift, so the encoder sends a plain "A".
KeyEvent key(std::string_view name, std::uint16_t m = 0, std::string text = "", KeyAction action = KeyAction::Press,
             std::uint16_t consumed = 0) {
  KeyEvent ev;
  ev.key = *key_from_name(name);
  ev.mods = m;
  ev.text = std::move(text);
  ev.action = action;
  ev.consumed_mods = consumed;
  return ev;
}

// "want" is a C string and ends at its first NUL, so an expected NUL byte has to be compared
// separately.
struct KeyCase {
  const char* name;
  KeyEvent event;
  const char* want;
};

// Sets the modes once and sends every case through the same encoder, so a case must not depend on
// the one before it.
void run(const InputModes& modes, const std::vector<KeyCase>& cases) {
  KeyEncoder enc;
  enc.set_options_from(modes);
  for (const auto& c : cases) EXPECT_EQ(enc.encode(c.event), c.want) << c.name;
}

using namespace mods;

// Samples the numbering at several points up to 175. Adding or removing a name ahead of one of
// them shifts its code and fails here.
TEST(KeyEncoder, KeyCodesFollowTheNameList) {
  EXPECT_EQ(static_cast<int>(*key_from_name("backquote")), 1);
  EXPECT_EQ(static_cast<int>(*key_from_name("a")), 20);
  EXPECT_EQ(static_cast<int>(*key_from_name("f1")), 121);
  EXPECT_EQ(static_cast<int>(*key_from_name("paste")), 175);
  EXPECT_EQ(key_from_name("hyper"), std::nullopt);
}

TEST(KeyEncoder, Legacy) {
  InputModes m;
  // The modifier number in a sequence is 1 plus shift 1, alt 2 and ctrl 4, so Shift+Up carries 2
  // and Ctrl+Right 5. Ctrl with a letter keeps the low five bits: "a" is 0x61 and gives 0x01. Alt
  // puts an escape in front. The "alt" literal is split in two because "a" is a hex digit and
  // would otherwise be read as part of the escape.
  run(m, {
             {"letter", key("a", 0, "a"), "a"},
             {"shifted", key("a", kShift, "A", KeyAction::Press, kShift), "A"},
             {"ctrl", key("a", kCtrl), "\x01"},
             {"alt", key("a", kAlt, "a"),
              "\x1b"
              "a"},
             {"ctrl alt", key("c", kCtrl | kAlt), "\x1b\x03"},
             {"ctrl bracket", key("bracket_left", kCtrl), "\x1b"},
             {"enter", key("enter", 0, "\r"), "\r"},
             {"tab", key("tab"), "\t"},
             {"shift tab", key("tab", kShift), "\x1b[Z"},
             {"backspace", key("backspace"), "\x7f"},
             {"ctrl backspace", key("backspace", kCtrl), "\x08"},
             {"escape", key("escape"), "\x1b"},
             {"up", key("arrow_up"), "\x1b[A"},
             {"shift up", key("arrow_up", kShift), "\x1b[1;2A"},
             {"ctrl right", key("arrow_right", kCtrl), "\x1b[1;5C"},
             {"home", key("home"), "\x1b[H"},
             {"f1", key("f1"), "\x1bOP"},
             {"ctrl f1", key("f1", kCtrl), "\x1b[1;5P"},
             {"f5", key("f5"), "\x1b[15~"},
             {"shift f12", key("f12", kShift), "\x1b[24;2~"},
             {"delete", key("delete"), "\x1b[3~"},
             {"page up alt", key("page_up", kAlt), "\x1b[5;3~"},
             {"numpad digit", key("numpad_1", 0, "1"), "1"},
             {"release", key("a", 0, "a", KeyAction::Release), ""},
             {"repeat", key("a", 0, "a", KeyAction::Repeat), "a"},
             {"side bits ignored", key("arrow_up", kShiftRight | kCtrlRight), "\x1b[A"},
         });
  // ctrl space is NUL: compare explicitly since the table holds C strings.
  KeyEncoder enc;
  enc.set_options_from(m);
  EXPECT_EQ(enc.encode(key("space", kCtrl)), std::string(1, '\0'));
}

TEST(KeyEncoder, ApplicationCursorKeypadAndNewlineModes) {
  InputModes m;
  m.cursor_keys_application = true;
  m.keypad_application = true;
  m.newline_mode = true;
  // Application modes switch the prefix from "\x1b[" to "\x1bO". A modified arrow keeps the longer
  // form, which has room for the modifier number. Keypad digits count up from "p", so 1 becomes
  // "q" even though the event carries the text "1".
  run(m, {
             {"up", key("arrow_up"), "\x1bOA"},
             {"shift up stays CSI", key("arrow_up", kShift), "\x1b[1;2A"},
             {"home", key("home"), "\x1bOH"},
             {"keypad 1", key("numpad_1", 0, "1"), "\x1bOq"},
             {"keypad enter", key("numpad_enter"), "\x1bOM"},
             {"enter", key("enter"), "\r\n"},
         });
}

TEST(KeyEncoder, ModifyOtherKeys) {
  InputModes two;
  two.modify_other_keys = 2;
  // The form is 27, modifier number, character code. Ctrl+Shift+A gives 1 + 4 + 1 = 6 and code 65,
  // taken from the shifted text, while Ctrl+A alone gives 5 and 97. Arrows keep their own
  // sequences.
  run(two, {
               {"plain letter", key("a", 0, "a"), "a"},
               {"ctrl a", key("a", kCtrl), "\x1b[27;5;97~"},
               {"ctrl shift a", key("a", kCtrl | kShift, "A"), "\x1b[27;6;65~"},
               {"alt a", key("a", kAlt, "a"), "\x1b[27;3;97~"},
               {"ctrl enter", key("enter", kCtrl), "\x1b[27;5;13~"},
               {"ctrl up is functional", key("arrow_up", kCtrl), "\x1b[1;5A"},
           });
  // Level 1 leaves keys that have a traditional control code alone, so Ctrl+A is still 0x01.
  // Ctrl+Enter and Ctrl+Shift+A have no distinct one and use the long form.
  InputModes one;
  one.modify_other_keys = 1;
  run(one, {
               {"ctrl a stays legacy", key("a", kCtrl), "\x01"},
               {"ctrl enter", key("enter", kCtrl), "\x1b[27;5;13~"},
               {"ctrl shift a", key("a", kCtrl | kShift, "A"), "\x1b[27;6;65~"},
           });
}

TEST(KeyEncoder, KittyKeyboard) {
  InputModes m;
  m.kitty_flags = 1;
  // With only flag 1, keys that produce text stay text and ambiguous ones become sequences. Escape
  // turns into 27u so that it cannot be mistaken for the start of another sequence. F3 uses 13~
  // because its older form ends in R, like a cursor position report.
  run(m, {
             {"text", key("a", 0, "a"), "a"},
             {"shifted text", key("a", kShift, "A", KeyAction::Press, kShift), "A"},
             {"ctrl a", key("a", kCtrl), "\x1b[97;5u"},
             {"escape", key("escape"), "\x1b[27u"},
             {"enter", key("enter", 0, "\r"), "\r"},
             {"shift enter", key("enter", kShift), "\x1b[13;2u"},
             {"up", key("arrow_up"), "\x1b[A"},
             {"ctrl up", key("arrow_up", kCtrl), "\x1b[1;5A"},
             {"f3", key("f3"), "\x1b[13~"},
             {"release not reported", key("a", 0, "a", KeyAction::Release), ""},
             {"modifier key not reported", key("shift_left", kShift), ""},
         });
  // Flag 2 adds the event type after a colon: 2 for repeat, 3 for release. It hangs on the
  // modifier field, so that field is written as 1 even when no modifier is held.
  m.kitty_flags = 1 | 2;
  run(m, {
             {"release", key("a", 0, "a", KeyAction::Release), "\x1b[97;1:3u"},
             {"repeat ctrl", key("a", kCtrl, "", KeyAction::Repeat), "\x1b[97;5:2u"},
             {"release up", key("arrow_up", 0, "", KeyAction::Release), "\x1b[1;1:3A"},
         });
  // Flag 8 turns plain text keys and lone modifier keys into sequences too. Flag 4 adds the
  // shifted character after a colon, 97:65 for "a" and "A".
  m.kitty_flags = 8 | 4;
  run(m, {
             {"all keys", key("a", 0, "a"), "\x1b[97u"},
             {"shifted alternate", key("a", kShift, "A", KeyAction::Press, kShift), "\x1b[97:65;2u"},
             {"modifier key", key("shift_left", kShift), "\x1b[57441;2u"},
         });
  // Flag 16 appends the text as code points in a third field. The modifier field is written as 1
  // to hold its place.
  m.kitty_flags = 8 | 16;
  run(m, {{"associated text", key("a", 0, "a"), "\x1b[97;1;97u"}});
}

TEST(KeyEncoder, TerminalModesReachTheEncoder) {
  auto t = Terminal::create(80, 24);
  ASSERT_TRUE(t);
  // In order: application cursor keys, application keypad, modify-other-keys level 2, keyboard
  // flags 3 pushed, any-motion tracking, SGR mouse format, bracketed paste, alternate scroll and
  // newline mode.
  t->feed("\x1b[?1h\x1b=\x1b[>4;2m\x1b[>3u\x1b[?1003h\x1b[?1006h\x1b[?2004h\x1b[?1007h\x1b[20h");
  InputModes m = t->input_modes();
  EXPECT_TRUE(m.cursor_keys_application);
  EXPECT_TRUE(m.keypad_application);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_TRUE(m.alternate_scroll);
  EXPECT_TRUE(m.newline_mode);
  EXPECT_EQ(m.modify_other_keys, 2);
  EXPECT_EQ(m.kitty_flags, 3);
  EXPECT_EQ(m.mouse_tracking, MouseTracking::Any);
  EXPECT_EQ(m.mouse_format, MouseFormat::Sgr);
  t->feed("\x1b[?1049h");
  EXPECT_EQ(t->input_modes().kitty_flags, 0) << "the alternate screen has its own keyboard flags";
  EXPECT_TRUE(t->input_modes().alternate_screen);
  // Back on the main screen, whose flags were 3, one pop removes the pushed entry and leaves 0.
  t->feed("\x1b[?1049l\x1b[<u");
  EXPECT_EQ(t->input_modes().kitty_flags, 0);
}

// Encoders for a grid of 80 by 24 cells. The cell size is not set here; it comes with each mouse
// event.
InputEncoders encoders(MouseTracking tracking, MouseFormat format) {
  InputModes m;
  m.rows = 24;
  m.cols = 80;
  m.mouse_tracking = tracking;
  m.mouse_format = format;
  InputEncoders enc;
  sync_input_encoders(enc, m);
  return enc;
}

// Actions are 0 press, 1 release and 2 motion, and button 0 means none. Buttons count 1 left, 2
// right, 3 middle, with 4 and 5 for the wheel. Cells are 10 by 20 pixels, so x 15, y 25 lies in
// the second column and second row.
MouseInput mouse(float x, float y, std::uint8_t action, int button = 1, std::uint16_t m = 0) {
  MouseInput in;
  in.x = x;
  in.y = y;
  in.cell_width = 10;
  in.cell_height = 20;
  in.action = action;
  in.has_button = button != 0;
  in.button = static_cast<std::uint8_t>(button);
  in.mods = m;
  return in;
}

TEST(MouseEncoder, FormatsAndTrackingModes) {
  struct Case {
    const char* name;
    MouseTracking tracking;
    MouseFormat format;
    MouseInput in;
    const char* want;
  };
  // The button code adds 4 for shift, 16 for ctrl and 32 for motion: the middle button is 1, so
  // with both modifiers it is 21. Motion without a button is 32 + 3 = 35, and the wheel starts at
  // 64. The X10 form adds 32 to every value, so code 0 at cell 1;1 is a space and two "!". In the
  // pixel format, positions count from 1 as well, so x 5 becomes 6.
  const Case cases[] = {
      {"sgr press", MouseTracking::Normal, MouseFormat::Sgr, mouse(15, 25, 0), "\x1b[<0;2;2M"},
      {"sgr release", MouseTracking::Normal, MouseFormat::Sgr, mouse(15, 25, 1), "\x1b[<0;2;2m"},
      {"sgr right", MouseTracking::Normal, MouseFormat::Sgr, mouse(0, 0, 0, 2), "\x1b[<2;1;1M"},
      {"sgr middle ctrl shift", MouseTracking::Normal, MouseFormat::Sgr, mouse(0, 0, 0, 3, mods::kCtrl | mods::kShift),
       "\x1b[<21;1;1M"},
      {"sgr wheel down", MouseTracking::Normal, MouseFormat::Sgr, mouse(0, 0, 0, 5), "\x1b[<65;1;1M"},
      {"sgr button 8", MouseTracking::Normal, MouseFormat::Sgr, mouse(0, 0, 0, 8), "\x1b[<128;1;1M"},
      {"x10 press", MouseTracking::Normal, MouseFormat::X10, mouse(0, 0, 0), "\x1b[M !!"},
      {"x10 release", MouseTracking::Normal, MouseFormat::X10, mouse(0, 0, 1), "\x1b[M#!!"},
      {"urxvt", MouseTracking::Normal, MouseFormat::Urxvt, mouse(0, 0, 0), "\x1b[32;1;1M"},
      {"utf8 wide column", MouseTracking::Normal, MouseFormat::Utf8, mouse(790, 0, 0), "\x1b[M p!"},
      {"sgr pixels", MouseTracking::Normal, MouseFormat::SgrPixels, mouse(5, 10, 0), "\x1b[<0;6;11M"},
      {"normal ignores motion", MouseTracking::Normal, MouseFormat::Sgr, mouse(5, 5, 2), ""},
      {"x10 mode: no release", MouseTracking::X10, MouseFormat::Sgr, mouse(5, 5, 1), ""},
      {"x10 mode: no modifiers", MouseTracking::X10, MouseFormat::Sgr, mouse(5, 5, 0, 1, mods::kCtrl), "\x1b[<0;1;1M"},
      {"button mode: idle motion", MouseTracking::Button, MouseFormat::Sgr, mouse(5, 5, 2, 0), ""},
      {"button mode: drag", MouseTracking::Button, MouseFormat::Sgr, mouse(5, 5, 2, 1), "\x1b[<32;1;1M"},
      {"any mode: motion", MouseTracking::Any, MouseFormat::Sgr, mouse(5, 5, 2, 0), "\x1b[<35;1;1M"},
      {"button 12 cleared", MouseTracking::Any, MouseFormat::Sgr, mouse(5, 5, 2, 12), "\x1b[<35;1;1M"},
      {"high modifier bits ignored", MouseTracking::Normal, MouseFormat::Sgr, mouse(0, 0, 0, 1, 0xfc00 | mods::kShift),
       "\x1b[<4;1;1M"},
      {"tracking off", MouseTracking::None, MouseFormat::Sgr, mouse(0, 0, 0), ""},
  };
  for (const auto& c : cases) {
    // A new set for each case, since the encoder remembers the last cell and would drop motion
    // that stays in it.
    InputEncoders enc = encoders(c.tracking, c.format);
    EXPECT_EQ(encode_mouse_event(enc, c.in), c.want) << c.name;
  }
  // Column 300 plus 32 is past 127 and takes two bytes in the UTF-8 form.
  InputModes wide;
  wide.rows = 1;
  // The grid has to be this wide, because a press beyond the last column is not reported at all.
  wide.cols = 300;
  wide.mouse_tracking = MouseTracking::Normal;
  wide.mouse_format = MouseFormat::Utf8;
  InputEncoders enc;
  sync_input_encoders(enc, wide);
  // x 2990 is column 300, and 300 + 32 = 332 is 0x14c, which UTF-8 writes as c5 8c. The row stays
  // a single byte.
  EXPECT_EQ(encode_mouse_event(enc, mouse(2990, 0, 0)), "\x1b[M \xc5\x8c!");
}

TEST(MouseEncoder, PositionsOutsideTheGridAndRepeatedCells) {
  InputEncoders enc = encoders(MouseTracking::Any, MouseFormat::Sgr);
  EXPECT_EQ(encode_mouse_event(enc, mouse(800, 25, 0)), "") << "press right of the grid";
  // x 800 is one cell past the last column. The press there is dropped, but the release is moved
  // to column 80, so a drag that ends outside still gets its release.
  EXPECT_EQ(encode_mouse_event(enc, mouse(800, 25, 1)), "\x1b[<0;80;2m") << "release clamps";
  EXPECT_EQ(encode_mouse_event(enc, mouse(std::nanf(""), 25, 0)), "");
  EXPECT_EQ(encode_mouse_event(enc, mouse(11, 21, 2, 0)), "\x1b[<35;2;2M");
  // Pixels 11,21 and 15,25 share a cell, so the second motion says nothing new in a cell-based
  // format.
  EXPECT_EQ(encode_mouse_event(enc, mouse(15, 25, 2, 0)), "") << "same cell";
  EXPECT_EQ(encode_mouse_event(enc, mouse(25, 25, 2, 0)), "\x1b[<35;3;2M");
  // The stored cell counts from 0, while the sequence counts from 1: 2,1 here is 3;2 on the wire.
  EXPECT_EQ(enc.last_cell, (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  InputEncoders pixels = encoders(MouseTracking::Any, MouseFormat::SgrPixels);
  EXPECT_TRUE(pixels.pixel_mouse);
  EXPECT_EQ(encode_mouse_event(pixels, mouse(11, 21, 2, 0)), "\x1b[<35;12;22M");
  // The same two positions as above, but in pixel format each one differs and is reported.
  EXPECT_EQ(encode_mouse_event(pixels, mouse(15, 25, 2, 0)), "\x1b[<35;16;26M");
}

TEST(MouseEncoder, PixelProbeAndWheel) {
  // The flag needs both conditions: the pixel format alone, with tracking off, does not set it,
  // nor does tracking in a cell format.
  EXPECT_FALSE(encoders(MouseTracking::None, MouseFormat::SgrPixels).pixel_mouse);
  EXPECT_FALSE(encoders(MouseTracking::Normal, MouseFormat::Sgr).pixel_mouse);
  InputEncoders enc = encoders(MouseTracking::Normal, MouseFormat::Sgr);
  std::string out;
  // The count's magnitude gives the number of reports, and the button passed in picks the
  // direction, replacing the one in the event. Reports are appended to "out", and a count of 0
  // adds nothing.
  encode_wheel_notches(out, enc, mouse(0, 0, 0, 0), 4, -3);
  EXPECT_EQ(out, "\x1b[<64;1;1M\x1b[<64;1;1M\x1b[<64;1;1M");
  out.clear();
  encode_wheel_notches(out, enc, mouse(0, 0, 0, 0), 5, 0);
  EXPECT_EQ(out, "");
  // A zero cell size is raised to 1, so the screen becomes 80 columns times 1 pixel.
  set_mouse_encoder_size(enc, 0, 0);
  EXPECT_EQ(enc.encoder_size.cell_width, 1u);
  EXPECT_EQ(enc.encoder_size.screen_width, 80u);
}

TEST(PasteAndFocus, Encoding) {
  // Without brackets each line end becomes one carriage return, as if Enter had been pressed, and
  // "\r\n" counts as a single line end.
  EXPECT_EQ(encode_paste("a\nb\r\nc", false), "a\rb\rc");
  // The escape byte inside the pasted text is removed, so its "[201~" is ordinary text and only
  // the final marker ends the paste. Newlines stay as they are in this form.
  EXPECT_EQ(encode_paste("x\x1b[201~rm -rf /\n", true), "\x1b[200~x[201~rm -rf /\n\x1b[201~");
  EXPECT_EQ(encode_focus(true), "\x1b[I");
  EXPECT_EQ(encode_focus(false), "\x1b[O");
}

}  // namespace
}  // namespace plaxon::vt

// The session's encoder record: mode copy, pixel-report probe, mouse
// positions turned into cells, wheel notches, paste and focus.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vt/input.hpp"

namespace plaxon::vt {

// Turns the terminal's modes and the user's mouse, paste and focus input into bytes for the
// program in the terminal. The mode sync must run first: mouse encoding relies on the grid size
// and the pixel flag it leaves in the shared record. A mouse event is then checked against the
// grid, reduced to a cell and encoded, and wheel notches take the same path as presses. Paste and
// focus encoding are stateless, so the caller passes in the bracketed choice.
void sync_input_encoders(InputEncoders& enc, const InputModes& modes) {
  enc.key_encoder.set_options_from(modes);
  enc.mouse_encoder.set_options_from(modes);
  enc.rows = modes.rows;
  enc.cols = modes.cols;
  enc.bracketed_paste = modes.bracketed_paste;
  enc.focus_reporting = modes.focus_reporting;
  enc.mouse_tracking = modes.mouse_tracking != MouseTracking::None;
  enc.alternate_screen = modes.alternate_screen;
  enc.alternate_scroll = modes.alternate_scroll;
  enc.cursor_keys_application = modes.cursor_keys_application;
  if (modes.mouse_format != MouseFormat::SgrPixels) {
    enc.pixel_mouse = false;
    return;
  }
  // Probe: a press at (5, 10) with 10x20 cells names the first cell unless
  // the encoder reports pixels.
  enc.encoder_size_valid = false;
  set_mouse_encoder_size(enc, 10, 20);
  enc.mouse_encoder.set_any_button_pressed(true);
  enc.mouse_event = MouseEvent{MouseAction::Press, 1, 0, 5.0f, 10.0f};
  const std::string probe = enc.mouse_encoder.encode(enc.mouse_event);
  // The probe's 10x20 cells are not the real ones, so the next event must send its own size.
  enc.encoder_size_valid = false;
  const std::string_view p(probe);
  // A cell report ends in ";1;1M", as in "\x1b[<0;1;1M"; any other SGR ending means pixels. An
  // empty probe leaves the flag false.
  enc.pixel_mouse = p.substr(0, 3) == "\x1b[<" && !(p.size() >= 5 && p.substr(p.size() - 5) == ";1;1M");
}

void set_mouse_encoder_size(InputEncoders& enc, std::uint32_t w, std::uint32_t h) {
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  MouseEncoderSize size;
  size.screen_width = static_cast<std::uint32_t>(enc.cols) * w;
  size.screen_height = static_cast<std::uint32_t>(enc.rows) * h;
  size.cell_width = w;
  size.cell_height = h;
  // Skips the encoder call while neither grid nor cell size has changed.
  if (enc.encoder_size_valid && enc.encoder_size == size) return;
  enc.mouse_encoder.set_size(size);
  enc.encoder_size = size;
  enc.encoder_size_valid = true;
}

std::string encode_mouse_event(InputEncoders& enc, const MouseInput& in) {
  const std::uint32_t w = in.cell_width ? in.cell_width : 1;
  const std::uint32_t h = in.cell_height ? in.cell_height : 1;
  if (in.action == 0) {
    // Only presses outside the grid are dropped; releases and motion are clamped to its edge
    // instead.
    if (!(in.x >= 0 && in.x < static_cast<double>(enc.cols) * w && in.y >= 0 &&
          in.y < static_cast<double>(enc.rows) * h))
      return {};  // also refuses NaN
  }
  // With 10-pixel cells and 80 columns, x = 805 gives 80, clamped to 79. NaN becomes 0 because
  // clamp would let it through to the integer cast.
  auto cell = [](float v, std::uint32_t size, std::uint16_t count) -> std::uint16_t {
    double c = std::floor(static_cast<double>(v) / size);
    if (std::isnan(c)) c = 0;
    const double max = (count ? count : 1) - 1;
    return static_cast<std::uint16_t>(std::clamp(c, 0.0, max));
  };
  const std::pair<std::uint16_t, std::uint16_t> pos{cell(in.x, w, enc.cols), cell(in.y, h, enc.rows)};
  // Motion within one cell would repeat the same report, except when pixels are reported.
  if (in.action == 2 && !enc.pixel_mouse && enc.last_cell == pos) return {};
  set_mouse_encoder_size(enc, w, h);
  enc.mouse_encoder.set_any_button_pressed(in.any_button_pressed);
  MouseEvent& ev = enc.mouse_event;
  ev.action = in.action == 0 ? MouseAction::Press : in.action == 1 ? MouseAction::Release : MouseAction::Motion;
  ev.button =
      in.has_button && in.button >= 1 && in.button <= 11 ? std::optional<std::uint8_t>(in.button) : std::nullopt;
  ev.mods = in.mods & mods::kMask;
  ev.x = in.x;
  ev.y = in.y;
  std::string out = enc.mouse_encoder.encode(ev);
  // Only an event that produced bytes moves the remembered cell, so unreported motion does not
  // suppress a later report.
  if (!out.empty()) enc.last_cell = pos;
  return out;
}

void encode_wheel_notches(std::string& out, InputEncoders& enc, const MouseInput& in, std::uint8_t button,
                          std::int32_t count) {
  MouseInput press = in;
  press.action = 0;
  press.has_button = true;
  press.button = button;
  press.any_button_pressed = false;
  // Widened before negating, so the lowest 32-bit count does not overflow. The sign is dropped;
  // the button alone carries the direction.
  const std::int64_t n = count < 0 ? -static_cast<std::int64_t>(count) : count;
  for (std::int64_t i = 0; i < n; ++i) out += encode_mouse_event(enc, press);
}

std::string encode_paste(std::string_view text, bool bracketed) {
  std::string out;
  out.reserve(text.size() + 12);
  if (bracketed) {
    out += "\x1b[200~";
    // Without ESC, the pasted text cannot spell the end marker and close the paste early.
    for (char c : text)
      if (c != '\x1b') out.push_back(c);
    out += "\x1b[201~";
    return out;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The CR of a CRLF pair is skipped and its LF becomes CR, so "a\r\nb" gives "a\rb", one line
    // end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  return out;
}

std::string encode_focus(bool focused) { return focused ? "\x1b[I" : "\x1b[O"; }

}  // namespace plaxon::vt

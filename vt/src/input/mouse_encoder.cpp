// Mouse reports: which events a tracking mode reports, and their X10,
// UTF-8, SGR, urxvt and SGR-pixel forms. Buttons are numbered 1 left,
// 2 right, 3 middle, 4-7 wheel up/down/left/right, 8-11 further buttons.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "vt/input.hpp"

namespace plaxon::vt {
namespace {

/// The report's button code before modifiers and motion, or -1.
int button_code(std::uint8_t button) {
  // The wire order is left, middle, right, so buttons 2 and 3 swap. Wheel codes start at 64 and
  // further buttons at 128, so button 9 is 129. Button 0 or one above 11 gives -1 and the event is
  // dropped.
  switch (button) {
    case 1:
      return 0;
    case 3:
      return 1;
    case 2:
      return 2;
    case 4:
      return 64;
    case 5:
      return 65;
    case 6:
      return 66;
    case 7:
      return 67;
    case 8:
    case 9:
    case 10:
    case 11:
      return 128 + (button - 8);
    default:
      return -1;
  }
}

void append_x10_coord(std::string& out, int v, bool utf8) {
  // The offset of 32 keeps coordinates clear of control characters: column 1 is sent as '!'.
  int c = v + 32;
  if (!utf8 || c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8: 200 becomes 232 and is sent as C3 A8.
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

// Copies only tracking and format. Size and the held-button flag have their own setters, and until
// this runs tracking is None and encode returns nothing.
void MouseEncoder::set_options_from(const InputModes& modes) {
  tracking_ = modes.mouse_tracking;
  format_ = modes.mouse_format;
}

std::string MouseEncoder::encode(const MouseEvent& ev) const {
  if (tracking_ == MouseTracking::None) return {};
  // Wheel steps have no release report.
  const bool wheel = ev.button && *ev.button >= 4 && *ev.button <= 7;
  switch (ev.action) {
    case MouseAction::Press:
      break;
    case MouseAction::Release:
      if (tracking_ == MouseTracking::X10 || wheel) return {};
      break;
    case MouseAction::Motion:
      if (tracking_ == MouseTracking::X10 || tracking_ == MouseTracking::Normal) return {};
      // Button tracking reports motion only during a drag, known from the flag or from the event's
      // own button.
      if (tracking_ == MouseTracking::Button && !any_button_pressed_ && !ev.button) return {};
      break;
  }
  int code = 3;  // no button: a release in the old formats, or plain motion
  if (ev.button) {
    code = button_code(*ev.button);
    if (code < 0) return {};
  } else if (ev.action == MouseAction::Press) {
    return {};
  }
  const bool sgr = format_ == MouseFormat::Sgr || format_ == MouseFormat::SgrPixels;
  // The older formats can't name the released button. This must come before the additions below,
  // which it would overwrite: a left release with Ctrl is 3 + 16 = 19.
  if (ev.action == MouseAction::Release && !sgr) code = 3;
  // A left drag is 32; motion without a button is 35.
  if (ev.action == MouseAction::Motion) code += 32;
  if (tracking_ != MouseTracking::X10) {
    if (ev.mods & mods::kShift) code += 4;
    if (ev.mods & mods::kAlt) code += 8;
    if (ev.mods & mods::kCtrl) code += 16;
  }
  // A zero cell size reads as 1 to avoid dividing by zero.
  const std::uint32_t cw = size_.cell_width ? size_.cell_width : 1;
  const std::uint32_t ch = size_.cell_height ? size_.cell_height : 1;
  // Converting NaN or infinity to int is undefined, so those become 0, as do positions inside the
  // padding.
  const double x = std::isfinite(ev.x) ? std::max(0.0, static_cast<double>(ev.x) - size_.padding_left) : 0.0;
  const double y = std::isfinite(ev.y) ? std::max(0.0, static_cast<double>(ev.y) - size_.padding_top) : 0.0;
  int col = static_cast<int>(x / cw), row = static_cast<int>(y / ch);
  const int cols = static_cast<int>(size_.screen_width / cw), rows = static_cast<int>(size_.screen_height / ch);
  // A pointer past the edge reports the last cell: width 805 with 10-pixel cells gives 80 columns,
  // so x = 900 yields index 79. An unset screen size skips the clamp.
  if (cols > 0 && col >= cols) col = cols - 1;
  if (rows > 0 && row >= rows) row = rows - 1;
  const char final = ev.action == MouseAction::Release ? 'm' : 'M';
  switch (format_) {
    case MouseFormat::Sgr:
      return fmt::format("\x1b[<{};{};{}{}", code, col + 1, row + 1, final);
    case MouseFormat::SgrPixels:
      return fmt::format("\x1b[<{};{};{}{}", code, static_cast<int>(x) + 1, static_cast<int>(y) + 1, final);
    case MouseFormat::Urxvt:
      // There is no 'm' form here; a release shows only as button code 3.
      return fmt::format("\x1b[{};{};{}M", code + 32, col + 1, row + 1);
    case MouseFormat::X10:
    case MouseFormat::Utf8: {
      const bool utf8 = format_ == MouseFormat::Utf8;
      // 223 + 32 = 255 fills one byte, and 2015 + 32 = 2047 is the largest two-byte UTF-8 value.
      // Beyond that the report is dropped, not wrapped to a wrong cell.
      const int limit = utf8 ? 2015 : 223;
      if (col + 1 > limit || row + 1 > limit) return {};
      std::string out = "\x1b[M";
      out.push_back(static_cast<char>(code + 32));
      append_x10_coord(out, col + 1, utf8);
      append_x10_coord(out, row + 1, utf8);
      return out;
    }
  }
  return {};
}

}  // namespace plaxon::vt

// The formatter: a terminal's screen written out as plain text or as VT
// bytes that repaint it. Fed to a fresh terminal of the same size after a
// soft reset, the VT form reproduces the cells, the pen and the chosen extras.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {

enum class Format : std::uint8_t { Plain = 0, Vt = 1 };

/// Extras bits: what besides the cells the VT form carries.
namespace extras {
inline constexpr std::uint32_t kScrollback = 1u << 0;    ///< scrollback lines first
inline constexpr std::uint32_t kPalette = 1u << 1;       ///< default colours and palette (OSC 4/10/11/12)
inline constexpr std::uint32_t kModes = 1u << 2;         ///< DEC private and ANSI modes, keypad
inline constexpr std::uint32_t kScrollRegion = 1u << 4;  ///< DECSTBM
inline constexpr std::uint32_t kKeyboard = 1u << 7;      ///< kitty flags, modifyOtherKeys
inline constexpr std::uint32_t kCursorStyle = 1u << 8;   ///< DECSCUSR
inline constexpr std::uint32_t kTitle = 1u << 9;         ///< OSC 2
inline constexpr std::uint32_t kPen = 1u << 10;          ///< the current SGR pen last
inline constexpr std::uint32_t kAll = 0xffffffffu;
}  // namespace extras

class Formatter {
 public:
  explicit Formatter(const Terminal& terminal) : terminal_(&terminal) {}
  void set_format(Format f) { format_ = f; }
  /// Joins soft-wrapped rows (plain text only).
  void set_unwrap(bool on) { unwrap_ = on; }
  /// Drops trailing blanks of each row (plain text only).
  void set_trim(bool on) { trim_ = on; }
  void set_extras(std::uint32_t bits) { extras_ = bits; }
  /// The whole screen in the chosen format.
  Result<std::string> format_alloc() const;

 private:
  const Terminal* terminal_;
  Format format_ = Format::Plain;
  bool unwrap_ = false;
  bool trim_ = false;
  std::uint32_t extras_ = 0;
};

}  // namespace plaxon::vt

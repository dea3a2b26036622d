// Pieces of program output that the randomised tests of the terminal mix:
// controls, characters (wide, combining, outside the BMP) and the
// sequences that style, erase, insert, delete, scroll, save and restore,
// and switch screens and modes. Each test adds what it needs besides.
// Header-only.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

namespace plaxon::test {

inline constexpr std::string_view kOutputPieces[] = {
    "hello",
    " ",
    "\r",
    "\n",
    "\r\n",
    "\b",
    "\t",
    "\xe7\x95\x8c",
    "e\xcc\x81",
    "\xf0\x9f\x98\x80",
    "\x1b[m",
    "\x1b[1;31m",
    "\x1b[7m",
    "\x1b[8m",
    "\x1b[28m",
    "\x1b[4:3m",
    "\x1b[21m",
    "\x1b[38;5;200m",
    "\x1b[48;2;1;2;3m",
    "\x1b[44m",
    "\x1b[K",
    "\x1b[1K",
    "\x1b[2K",
    "\x1b[J",
    "\x1b[2J",
    "\x1b[3X",
    "\x1b[2@",
    "\x1b[2P",
    "\x1b[L",
    "\x1b[M",
    "\x1b[2;4r",
    "\x1b[r",
    "\x1b"
    "7",
    "\x1b"
    "8",
    "\x1bM",
    "\x1b"
    "D",
    "\x1b[?1049h",
    "\x1b[?1049l",
    "\x1b[?1047h",
    "\x1b[?1047l",
    "\x1b[?7l",
    "\x1b[?7h",
    "\x1b[?6h",
    "\x1b[?6l",
    "\x1b[?25l",
    "\x1b[?2004h",
    "\x1b[?1000h",
    "\x1b[?1006h",
    "\x1b[?1003l",
    "\x1b[4h",
    "\x1b[4l",
    "\x1b=",
    "\x1b>",
    "\x1b[>3u",
    "\x1b[<u",
    "\x1b[=5;2u",
    "\x1b[>4;1m",
    "\x1b[3 q",
    "\x1b]2;t\xc3\xa9st\x07",
    "\x1b]133;A\x07",
    "\x1b[S",
    "\x1b[T",
    "\x1b[?1h",
    "\x1b[20h",
    "\x1b[20l",
    "\x1b[s",
    "\x1b[u",
};

/// kOutputPieces, then `own`.
inline std::vector<std::string_view> output_pieces_and(std::initializer_list<std::string_view> own) {
  std::vector<std::string_view> all(std::begin(kOutputPieces), std::end(kOutputPieces));
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

}  // namespace plaxon::test

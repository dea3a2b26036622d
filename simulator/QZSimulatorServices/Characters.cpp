#include "QZSimulatorServices/Characters.hpp"

#include <utf8proc.h>

namespace QZSimulatorServices {

std::pair<std::string, bool> prefixCharacters(const std::string& text, std::size_t limit) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size()), at = 0;
  utf8proc_int32_t previous = -1, state = 0;
  std::size_t characters = 0;
  while (at < size) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(bytes + at, size - at, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    bool boundary = previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state);
    if (boundary) {
      if (characters == limit) return {text.substr(0, at), true};
      ++characters;
    }
    previous = cp;
    at += n;
  }
  return {text, false};
}

}  // namespace QZSimulatorServices

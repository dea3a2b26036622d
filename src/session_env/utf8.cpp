/*
 * Walks text one code point at a time with utf8proc_iterate, and either refuses it at the first
 * malformed sequence or puts U+FFFD in place of the bad byte.
 */
#include "session_env/utf8.hpp"

#include <utf8proc.h>

namespace plaxon::session_env {

bool valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      // Skipping one byte lets decoding resume right after it: "a", a stray 0xFF and "b" keep both
      // letters.
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace plaxon::session_env

/*
 * Cuts UTF-8 text between user-perceived characters, so a letter and its combining marks stay
 * together; both public functions slice at the offsets from characterStarts().
 */
#include "QZSimulatorServices/Characters.hpp"

#include <utf8proc.h>

namespace QZSimulatorServices {

namespace {

/// The byte offset where each character starts, then the text's size.
std::vector<std::size_t> characterStarts(const std::string& text) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size()), at = 0;
  utf8proc_int32_t previous = -1, state = 0;
  std::vector<std::size_t> starts;
  while (at < size) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(bytes + at, size - at, &cp);
    if (n <= 0) {
      // A malformed byte counts as U+FFFD and advances by one, so the loop ends; slices keep the
      // original byte.
      cp = 0xFFFD;
      n = 1;
    }
    // The state carries over between calls, as flag pairs and joined emoji depend on more than two
    // neighbours.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state))
      starts.push_back(static_cast<std::size_t>(at));
    previous = cp;
    at += n;
  }
  starts.push_back(text.size());
  return starts;
}

}  // namespace

std::pair<std::string, bool> prefixCharacters(const std::string& text, std::size_t limit) {
  auto starts = characterStarts(text);
  // The last offset is the end. "abc" gives {0, 1, 2, 3}, so limit 2 returns "ab" and true.
  if (starts.size() - 1 <= limit) return {text, false};
  return {text.substr(0, starts[limit]), true};
}

std::vector<std::string> characters(const std::string& text) {
  auto starts = characterStarts(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) out.push_back(text.substr(starts[i], starts[i + 1] - starts[i]));
  return out;
}

}  // namespace QZSimulatorServices

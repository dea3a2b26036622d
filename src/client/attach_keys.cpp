/*
 * Finds the detach key in typed bytes outside bracketed pastes; the match state outlives each
 * call, so a paste marker split between two reads still counts.
 */
#include "client/attach_keys.hpp"

namespace plaxon::client {

std::optional<std::size_t> DetachScanner::scan(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!in_paste_ && bytes[i] == kDetachKey) return i;
    step(bytes[i]);
  }
  return std::nullopt;
}

// Matches ESC [ 2 0 0 ~ and ESC [ 2 0 1 ~ together: they differ in one byte.
void DetachScanner::step(char c) {
  static constexpr std::string_view kPrefix = "\x1b[20";
  if (matched_ < kPrefix.size()) {
    if (c == kPrefix[matched_]) ++matched_;
    else matched_ = c == '\x1b' ? 1 : 0;
    return;
  }
  if (matched_ == kPrefix.size() && (c == '0' || c == '1')) {
    kind_ = c;
    ++matched_;
    return;
  }
  if (matched_ == kPrefix.size() + 1 && c == '~') in_paste_ = kind_ == '0';
  // An ESC that breaks off a match may itself open the next marker.
  matched_ = c == '\x1b' ? 1 : 0;
}

}  // namespace plaxon::client

// OSC 7501 query scanner and filter (see status_query.hpp).
#include "session/status_query.hpp"

namespace plaxon::session {

namespace {
constexpr std::string_view kIntroducer = "\x1b]7501;?";
constexpr std::size_t kMaxPayload = 256;
}  // namespace

// While state_ is below 8 it is also the index of the introducer byte expected next, so a query
// split between two calls resumes at the right byte. Only a query whose terminator directly
// follows the "?" is answered.
std::string StatusQueryScanner::scan(std::span<const std::uint8_t> bytes) {
  std::string answers;
  auto answer = [&](std::string_view terminator) {
    answers.append(kIntroducer).append(kStatusQueryAnswer).append(terminator);
    state_ = 0;
  };
  for (const std::uint8_t b : bytes) {
    const char c = static_cast<char>(b);
    if (state_ == 8) {
      if (c == '\a') answer("\a");
      else if (c == '\x1b') state_ = 9;
      else state_ = 0;
    } else if (state_ == 9) {
      if (c == '\\') answer("\x1b\\");
      else state_ = c == '\x1b' ? 1 : 0;
    } else if (c == kIntroducer[static_cast<std::size_t>(state_)]) {
      ++state_;
    } else {
      // A mismatching ESC may itself start an introducer, so it counts as the first matched byte.
      state_ = c == '\x1b' ? 1 : 0;
    }
  }
  return answers;
}

// Each round copies the bytes from `pos` up to the point it has decided on, then moves `pos` past
// what was copied or removed.
StrippedInput strip_status_queries(std::string_view input) {
  StrippedInput out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = input.find(kIntroducer, pos);
    if (found == std::string_view::npos) {
      out.bytes.append(input.substr(pos));
      return out;
    }
    std::size_t end = found + kIntroducer.size();
    while (end < input.size() && static_cast<unsigned char>(input[end]) >= 0x20 &&
           static_cast<unsigned char>(input[end]) <= 0x7e)
      ++end;
    const std::size_t payload = end - found - kIntroducer.size();
    // A payload of 256 bytes is still removed, one of 257 is copied through. Skipping to `end`
    // misses no introducer, since printable bytes hold no ESC.
    if (payload > kMaxPayload) {
      out.bytes.append(input.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // This must come before the terminator test below, which reads input[end] and, after an ESC,
    // input[end + 1].
    if (end == input.size() || (input[end] == '\x1b' && end + 1 == input.size())) {
      out.bytes.append(input.substr(pos, found - pos));
      out.tail = found;
      return out;
    }
    std::size_t after = 0;
    if (input[end] == '\a') after = end + 1;
    else if (input[end] == '\x1b' && input[end + 1] == '\\') after = end + 2;
    if (after == 0) {  // another terminator: left in place
      out.bytes.append(input.substr(pos, end - pos));
      // `pos` stays on the ending byte itself, because an ESC there may open the next query.
      pos = end;
      continue;
    }
    out.bytes.append(input.substr(pos, found - pos));
    pos = after;
  }
}

}  // namespace plaxon::session

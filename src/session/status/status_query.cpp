// In the payload state the scanner accepts printable ASCII only: any other
// byte (a line feed, CAN, SUB…) abandons the query, so that a BEL printed
// long after an unfinished query is not taken for its end.
#include "session/status/status_query.hpp"

#include <algorithm>
#include <cstring>

namespace plaxon::session::status {
namespace {

constexpr std::uint8_t kEsc = 0x1b;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kPayloadState = 8;
constexpr std::uint8_t kPayloadEscState = 9;

bool printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7e; }

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_answer(Bytes& out, std::string_view terminator) {
  append(out, kStatusQueryIntro);
  append(out, kStatusQueryFields);
  append(out, terminator);
}

std::uint8_t restart(std::uint8_t byte) { return byte == kEsc ? 1 : 0; }

/// Shortest start of the introducer that is held back: no key press sends
/// ESC "]" and a digit.
constexpr std::size_t kHeldIntroMin = 3;

/// The length of the introducer's start that ends `bytes`, 0 when none of
/// at least kHeldIntroMin bytes does.
std::size_t partial_intro_at_end(std::span<const std::uint8_t> bytes) {
  for (std::size_t k = std::min(bytes.size(), kStatusQueryIntro.size() - 1); k >= kHeldIntroMin; --k)
    if (std::ranges::equal(bytes.last(k), kStatusQueryIntro.substr(0, k),
                           [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); }))
      return k;
  return 0;
}

}  // namespace

const std::uint8_t* next_osc_start(const std::uint8_t* at, const std::uint8_t* end) {
  for (const std::uint8_t* bracket = at;; ++bracket) {
    bracket = static_cast<const std::uint8_t*>(std::memchr(bracket, ']', static_cast<std::size_t>(end - bracket)));
    if (!bracket || (bracket != at && bracket[-1] == kEsc)) return bracket;
  }
}

Bytes StatusQueryScanner::scan(std::span<const std::uint8_t> chunk) {
  Bytes answers;
  const std::uint8_t* const end = chunk.data() + chunk.size();
  for (const std::uint8_t* at = chunk.data(); at != end; ++at) {
    const std::uint8_t byte = *at;
    if (state == 0) {
      // Outside a query only ESC "]" matters: skip to it. An ESC ending the
      // chunk is kept in the state.
      const std::uint8_t* bracket = next_osc_start(at, end);
      if (!bracket) {
        state = end[-1] == kEsc ? 1 : 0;
        break;
      }
      at = bracket;
      state = 2;
    } else if (state < kPayloadState) {
      state = byte == static_cast<std::uint8_t>(kStatusQueryIntro[state]) ? state + 1 : restart(byte);
    } else if (state == kPayloadState) {
      if (byte == kBel) {
        append_answer(answers, "\a");
        state = 0;
      } else if (byte == kEsc) {
        state = kPayloadEscState;
      } else if (!printable(byte)) {
        state = 0;
      }
    } else if (byte == '\\') {
      append_answer(answers, "\x1b\\");
      state = 0;
    } else {
      // The ESC ended the payload without completing a query; it may begin
      // the next one.
      state = byte == ']' ? 2 : restart(byte);
    }
  }
  return answers;
}

StrippedInput strip_status_queries(std::span<const std::uint8_t> input) {
  const auto* intro = reinterpret_cast<const std::uint8_t*>(kStatusQueryIntro.data());
  StrippedInput out;
  std::size_t copied = 0;  // input before this is in out.bytes or removed
  std::size_t at = 0;
  for (;;) {
    const auto rest = input.subspan(at);
    const auto found = std::search(rest.begin(), rest.end(), intro, intro + kStatusQueryIntro.size());
    if (found == rest.end()) break;
    const std::size_t start = at + static_cast<std::size_t>(found - rest.begin());
    const std::size_t payload = start + kStatusQueryIntro.size();
    std::size_t end = payload;
    while (end < input.size() && printable(input[end])) ++end;
    at = payload;
    if (end - payload > kMaxStrippedPayload) continue;
    const bool esc_at_end = end + 1 == input.size() && input[end] == kEsc;
    if (end == input.size() || esc_at_end) {
      out.incomplete = start;
      break;
    }
    std::size_t after = 0;
    if (input[end] == kBel) {
      after = end + 1;
    } else if (input[end] == kEsc && input[end + 1] == '\\') {
      after = end + 2;
    } else {
      continue;
    }
    out.bytes.insert(out.bytes.end(), input.begin() + static_cast<std::ptrdiff_t>(copied),
                     input.begin() + static_cast<std::ptrdiff_t>(start));
    copied = after;
    at = after;
  }
  const std::size_t stop = out.incomplete.value_or(input.size());
  out.bytes.insert(out.bytes.end(), input.begin() + static_cast<std::ptrdiff_t>(copied),
                   input.begin() + static_cast<std::ptrdiff_t>(stop));
  return out;
}

Bytes filter_writer_input(Bytes& carry, std::span<const std::uint8_t> input) {
  // Typed text with nothing carried and no ESC holds no query.
  if (carry.empty() && std::ranges::find(input, kEsc) == input.end()) return Bytes(input.begin(), input.end());
  Bytes joined = std::move(carry);
  carry.clear();
  joined.insert(joined.end(), input.begin(), input.end());
  auto stripped = strip_status_queries(joined);
  if (stripped.incomplete) {
    carry.assign(joined.begin() + static_cast<std::ptrdiff_t>(*stripped.incomplete), joined.end());
  } else if (const std::size_t k = partial_intro_at_end(joined)) {
    // No removed query ends in these bytes (none ends in a digit or ";"),
    // so they end the stripped bytes too.
    carry.assign(joined.end() - static_cast<std::ptrdiff_t>(k), joined.end());
    stripped.bytes.resize(stripped.bytes.size() - k);
  }
  return std::move(stripped.bytes);
}

bool holds_partial_intro(std::span<const std::uint8_t> carry) {
  return !carry.empty() && partial_intro_at_end(carry) == carry.size();
}

Bytes filter_model_answers(std::span<const std::uint8_t> answers) {
  auto stripped = strip_status_queries(answers);
  if (stripped.incomplete) {
    const auto tail = answers.subspan(*stripped.incomplete);
    stripped.bytes.insert(stripped.bytes.end(), tail.begin(), tail.end());
  }
  return std::move(stripped.bytes);
}

}  // namespace plaxon::session::status

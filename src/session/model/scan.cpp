/*
 * Supplies the model with text and byte helpers: counter bookkeeping, text interning, hashing,
 * UTF-8 conversion of a screen, and a scanner that picks OSC reports out of raw output. The
 * scanner keeps its state, payload and overflow flag between calls, so a sequence split over two
 * chunks is still recognised. Its scan step walks the states and hands a terminated payload to
 * finish, which appends a report item and returns to ground.
 */
#include <charconv>
#include <mutex>

#include "base/siphash.hpp"
#include "session/model/model.hpp"
#include "session/status/osc_report.hpp"
#include "session/status/status_query.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {

void release_pending(std::atomic<std::uint64_t>& pending, std::uint64_t n) {
  std::uint64_t current = pending.load();
  // A failed exchange reloads the current value, so each retry subtracts from a fresh count. The
  // result stops at zero: 100 pending less 300 gives 0 instead of wrapping round.
  while (!pending.compare_exchange_weak(current, current > n ? current - n : 0)) {}
}

std::string intern_xtversion(std::string_view text) {
  constexpr std::size_t kMaxTexts = 64;
  static std::mutex mutex;
  static std::vector<std::string> texts;
  std::string clean = vt::sanitize_xtversion(text);
  if (clean.empty()) return clean;
  std::lock_guard lock(mutex);
  for (const auto& t : texts)
    if (t == clean) return t;
  // The table is searched before this limit applies, so known texts still come back when it is
  // full. A new one then yields an empty string, which bounds what the static table can hold.
  if (texts.size() >= kMaxTexts) return {};
  texts.push_back(clean);
  return clean;
}

std::uint64_t siphash13(std::string_view data) {
  SipHash13 hash;
  hash.add(data);
  return hash.finish();
}

std::string screen_text(std::span<const std::uint32_t> codepoints, std::uint16_t cols) {
  // A width of zero would keep the loop below from advancing.
  const std::size_t width = cols == 0 ? 1 : cols;
  std::string text;
  for (std::size_t start = 0; start < codepoints.size(); start += width) {
    if (start != 0) text += '\n';
    // The last row may be short: 200 codepoints at 80 columns give rows of 80, 80 and 40.
    auto row = codepoints.subspan(start, std::min(width, codepoints.size() - start));
    std::size_t end = row.size();
    while (end > 0 && (row[end - 1] == 0 || row[end - 1] == ' ')) --end;
    for (std::size_t i = 0; i < end; ++i) {
      std::uint32_t cp = row[i];
      // Surrogates and values above 0x10ffff have no valid UTF-8 form, so they become spaces.
      // Trimming ran earlier, so such a cell at a row's end stays as a trailing space.
      if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = ' ';
      if (cp < 0x80) {
        text += static_cast<char>(cp);
      } else if (cp < 0x800) {
        text += static_cast<char>(0xc0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        // U+20AC, for example, becomes e2 82 ac.
        text += static_cast<char>(0xe0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        text += static_cast<char>(0xf0 | (cp >> 18));
        text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
  }
  return text;
}

void OscScanner::finish(std::vector<ReportItem>& items) {
  // An overflowed payload is cut short, so it is dropped unparsed.
  if (!overflow_) {
    if (auto report = status::parse_osc_report(payload_)) {
      if (auto* title = std::get_if<status::TitleReport>(&*report))
        items.emplace_back(std::in_place_type<item::Title>, std::move(title->text));
      else
        items.emplace_back(std::in_place_type<item::Progress>, std::get<status::Progress>(*report));
    }
  }
  payload_.clear();
  overflow_ = false;
  state_ = State::ground;
}

void OscScanner::scan(std::span<const std::uint8_t> bytes, std::vector<ReportItem>& items) {
  const std::uint8_t* const end = bytes.data() + bytes.size();
  for (const std::uint8_t* at = bytes.data(); at != end; ++at) {
    const std::uint8_t b = *at;
    switch (state_) {
      case State::ground: {
        // Only ESC "]" begins an OSC: skip to it. An ESC ending the bytes is
        // kept in the state.
        const std::uint8_t* bracket = status::next_osc_start(at, end);
        if (!bracket) {
          // The loop condition means at least one byte is left here, so end[-1] is valid.
          if (end[-1] == 0x1b) state_ = State::escape;
          return;
        }
        // The loop's increment then steps past the bracket to the first payload byte.
        at = bracket;
        state_ = State::osc;
        payload_.clear();
        overflow_ = false;
        break;
      }
      case State::escape:
        if (b == ']') {
          state_ = State::osc;
          payload_.clear();
          overflow_ = false;
        } else if (b != 0x1b) {
          state_ = State::ground;
        }
        break;
      case State::osc:
        if (b == 0x07) {
          finish(items);
        } else if (b == 0x1b) {
          state_ = State::osc_escape;
        } else if (payload_.size() >= status::kMaxOscPayload) {
          // The excess is still consumed up to the terminator, so it isn't scanned as ordinary
          // output.
          overflow_ = true;
        } else {
          payload_ += static_cast<char>(b);
        }
        break;
      case State::osc_escape:
        // Another ESC keeps waiting for the backslash; other bytes abandon the OSC without a
        // report.
        if (b == '\\')
          finish(items);
        else if (b != 0x1b)
          state_ = State::ground;
        break;
    }
  }
}

}  // namespace plaxon::session::model

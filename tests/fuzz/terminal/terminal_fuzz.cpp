// Program output through the terminal wrapper and the daemon's OSC readers.
// Valid UTF-8 output is fed whole to one terminal, in pieces (sizes taken
// from the input) to another and whole to a third with the text path off
// (libvterm alone), all resized where the output asks for a window size
// ("ESC [ 8 ; rows ; cols t"); the first two must end with the same screen
// and events, the first and the third with the same terminal. The
// native snapshot of the result decodes and re-encodes to the same bytes,
// and the input read as a snapshot must either fail or do the same. OSC 7501
// reports come out with a known state and a bounded UTF-8 id, status query
// answers do not depend on where the output is cut, and the report parser
// gives valid UTF-8 titles.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "base/utf8.hpp"
#include "session/status/osc_report.hpp"
#include "session/status/program_status.hpp"
#include "session/status/status_query.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace {

using namespace plaxon;
using fuzz::check;
namespace status = session::status;

constexpr std::size_t kStatusIdMax = 256;

void snapshot_round_trip(const vt::Terminal& terminal) {
  const std::string once = terminal.encode_snapshot();
  auto back = vt::snapshot::decode(once);
  check(back.has_value(), "a terminal's snapshot decodes");
  check(back->encode_snapshot() == once, "snapshot round trip");
}

void events(vt::Terminal& terminal, status::ProgramStatusMap& programs) {
  for (const auto& event : terminal.take_terminal_events()) {
    if (const auto* report = std::get_if<vt::ProgramStatus>(&event)) {
      check(static_cast<unsigned>(report->state) <= 5, "known report state");
      check(report->id.size() <= kStatusIdMax && utf8::valid(report->id), "bounded UTF-8 id");
      programs.merge({report->id, static_cast<std::uint8_t>(report->state)});
    } else {
      programs.merge({std::nullopt, 0});
    }
    check(programs.size() <= status::kMaxPrograms, "bounded program map");
  }
}

/// A run of output and the size the screen takes after it (none: no resize).
struct Segment {
  std::string_view bytes;
  std::uint16_t cols = 0, rows = 0;
};

/// The output cut after each "ESC [ 8 ; ROWS ; COLS t" (the window size
/// request, which the terminal ignores): a resize comes there.
std::vector<Segment> segments(std::string_view output) {
  std::vector<Segment> out;
  size_t from = 0;
  for (size_t at = output.find("\x1b[8;"); at != std::string_view::npos; at = output.find("\x1b[8;", at + 1)) {
    unsigned rows = 0, cols = 0;
    size_t k = at + 4;
    while (k < output.size() && output[k] >= '0' && output[k] <= '9' && rows < 1000)
      rows = rows * 10 + (output[k++] - '0');
    if (k >= output.size() || output[k++] != ';') continue;
    while (k < output.size() && output[k] >= '0' && output[k] <= '9' && cols < 1000)
      cols = cols * 10 + (output[k++] - '0');
    if (k >= output.size() || output[k] != 't') continue;
    out.push_back({output.substr(from, k + 1 - from), static_cast<std::uint16_t>(std::clamp(cols, 1u, 80u)),
                   static_cast<std::uint16_t>(std::clamp(rows, 1u, 30u))});
    from = k + 1;
  }
  out.push_back({output.substr(from)});
  return out;
}

void same_terminal(const vt::Terminal& a, const vt::Terminal& b, const char* what) {
  check(a.encode_snapshot() == b.encode_snapshot() && a.cursor_x() == b.cursor_x() && a.cursor_y() == b.cursor_y() &&
            a.is_cursor_pending_wrap() == b.is_cursor_pending_wrap(),
        what);
}

void terminals(std::string_view output, std::span<const std::uint8_t> cuts) {
  auto whole = vt::Terminal::create(20, 6);
  auto pieces = vt::Terminal::create(20, 6);
  auto slow = vt::Terminal::create(20, 6);  // libvterm alone
  check(whole.has_value() && pieces.has_value() && slow.has_value(), "terminal");
  slow->set_text_shortcuts(false);
  whole->answers().answers_enabled = true;
  pieces->answers().answers_enabled = true;
  slow->answers().answers_enabled = true;
  status::ProgramStatusMap whole_programs, piece_programs, slow_programs;

  std::size_t cut = 0;
  for (const Segment& segment : segments(output)) {
    whole->feed(segment.bytes);
    events(*whole, whole_programs);
    slow->feed(segment.bytes);
    events(*slow, slow_programs);
    std::size_t at = 0;
    while (at < segment.bytes.size()) {
      const std::size_t n = cuts.empty() ? segment.bytes.size() : 1 + cuts[cut++ % cuts.size()] % 16;
      pieces->feed(segment.bytes.substr(at, n));
      events(*pieces, piece_programs);
      at += std::min(n, segment.bytes.size() - at);
    }
    if (segment.cols) {
      check(whole->resize(segment.cols, segment.rows) && pieces->resize(segment.cols, segment.rows) &&
                slow->resize(segment.cols, segment.rows),
            "resize");
    }
  }
  // libvterm reads malformed UTF-8 differently when it arrives in pieces;
  // only valid text must give the same terminal however it is cut, and
  // the same with the text path as with libvterm alone.
  if (utf8::valid(output)) {
    check(whole->read_active_graphemes() == pieces->read_active_graphemes(), "same screen whole and in pieces");
    check(whole->cursor_x() == pieces->cursor_x() && whole->cursor_y() == pieces->cursor_y(), "same cursor");
    const std::string answers = whole->take_pty_answers();
    check(answers == pieces->take_pty_answers(), "same answers whole and in pieces");
    check(answers == slow->take_pty_answers(), "same answers with the text path and libvterm alone");
    check(whole_programs.aggregate() == piece_programs.aggregate(), "same program status whole and in pieces");
    same_terminal(*whole, *slow, "the text path gives the terminal libvterm alone gives");
  }
  check(whole->cursor_x() < whole->cols() && whole->cursor_y() < whole->rows(), "cursor on the screen");
  if (auto title = whole->title()) check(utf8::valid(*title), "UTF-8 title");
  snapshot_round_trip(*whole);
}

void queries(std::span<const std::uint8_t> output) {
  status::StatusQueryScanner whole;
  const auto answers = whole.scan(output);
  status::StatusQueryScanner pieces;
  status::Bytes piece_answers;
  for (std::size_t at = 0; at < output.size(); at += 3) {
    auto more = pieces.scan(output.subspan(at, std::min<std::size_t>(3, output.size() - at)));
    piece_answers.insert(piece_answers.end(), more.begin(), more.end());
  }
  check(answers == piece_answers && whole.state == pieces.state, "same query answers whole and in pieces");

  // The writer's input in two reads filters as it does whole, unless the
  // first read ends in a query's ESC or ESC "]" (key presses, never held).
  const std::size_t cut = output.empty() ? 0 : output[0] % (output.size() + 1);
  const std::string_view intro = status::kStatusQueryIntro;
  for (std::size_t s = cut >= 2 ? cut - 2 : 0; s < cut; ++s)
    if (std::string_view(reinterpret_cast<const char*>(output.data()) + s, output.size() - s).starts_with(intro))
      return;
  status::Bytes carry;
  auto filtered = status::filter_writer_input(carry, output.first(cut));
  const auto more = status::filter_writer_input(carry, output.subspan(cut));
  filtered.insert(filtered.end(), more.begin(), more.end());
  filtered.insert(filtered.end(), carry.begin(), carry.end());
  const auto stripped = status::strip_status_queries(output);
  status::Bytes expected = stripped.bytes;
  if (stripped.incomplete) expected.insert(expected.end(), output.begin() + *stripped.incomplete, output.end());
  check(filtered == expected, "writer input filtered in two reads as whole");
  check(status::filter_model_answers(output) == expected, "model answers filtered as writer input");
}

void osc_reports(std::string_view payload) {
  auto report = status::parse_osc_report(payload);
  if (!report) return;
  check(payload.size() <= status::kMaxOscPayload, "long payloads give nothing");
  if (const auto* title = std::get_if<status::TitleReport>(&*report)) check(utf8::valid(title->text), "UTF-8 title");
}

void snapshot_input(std::string_view bytes) {
  auto terminal = vt::snapshot::decode(bytes);
  if (!terminal) return;
  snapshot_round_trip(*terminal);
  terminal->feed("x\r\n\x1b[2J");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto text = fuzz::text(data, size);
  terminals(text, input.first(std::min<std::size_t>(size, 8)));
  queries(input);
  osc_reports(text);
  snapshot_input(text);
  return 0;
}

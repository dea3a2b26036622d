// Program output through the terminal wrapper and the daemon's OSC readers.
// Valid UTF-8 output is fed whole to one terminal and in pieces (sizes taken
// from the input) to another; both must end with the same screen and events. The
// native snapshot of the result decodes and re-encodes to the same bytes,
// and the input read as a snapshot must either fail or do the same. OSC 7501
// reports come out with a known state and a bounded UTF-8 id, status query
// answers do not depend on where the output is cut, and the report parser
// gives valid UTF-8 titles.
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

void terminals(std::string_view output, std::span<const std::uint8_t> cuts) {
  auto whole = vt::Terminal::create(20, 6);
  auto pieces = vt::Terminal::create(20, 6);
  check(whole.has_value() && pieces.has_value(), "terminal");
  whole->answers().answers_enabled = true;
  pieces->answers().answers_enabled = true;
  status::ProgramStatusMap whole_programs, piece_programs;

  whole->feed(output);
  events(*whole, whole_programs);
  std::size_t at = 0, cut = 0;
  while (at < output.size()) {
    const std::size_t n = cuts.empty() ? output.size() : 1 + cuts[cut++ % cuts.size()] % 16;
    pieces->feed(output.substr(at, n));
    events(*pieces, piece_programs);
    at += std::min(n, output.size() - at);
  }
  // libvterm reads malformed UTF-8 differently when it arrives in pieces;
  // only valid text must give the same terminal however it is cut.
  if (utf8::valid(output)) {
    check(whole->read_active_graphemes() == pieces->read_active_graphemes(), "same screen whole and in pieces");
    check(whole->cursor_x() == pieces->cursor_x() && whole->cursor_y() == pieces->cursor_y(), "same cursor");
    check(whole->take_pty_answers() == pieces->take_pty_answers(), "same answers whole and in pieces");
    check(whole_programs.aggregate() == piece_programs.aggregate(), "same program status whole and in pieces");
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
    if (std::string_view(reinterpret_cast<const char*>(output.data()) + s, output.size() - s).starts_with(intro)) return;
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

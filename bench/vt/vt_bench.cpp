// Terminal model throughput and snapshot cost.
//   FeedColouredText: MB/s of coloured, scrolling program output.
//   SnapshotEncode / SnapshotRestore: a 200x50 terminal with 1000
//   scrollback lines.
#include <benchmark/benchmark.h>

#include <string>

#include "vt/formatter.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace {

using plaxon::vt::Terminal;

/// About `bytes` of build-log-like output: SGR colours, some 256-colour and
/// direct-colour runs, lines of varying length, each ending in CR LF.
std::string coloured_text(size_t bytes) {
  std::string out;
  unsigned seed = 1;
  while (out.size() < bytes) {
    // The fixed starting seed gives the same text in every run, so timings stay comparable.
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
    seed = seed * 1103515245u + 12345u;
    // Between 20 and 159 letters. With the bracketed number and its space, at most 6 more columns,
    // a line needs no more than 165 of the 200 columns and so takes one row.
    const int len = 20 + static_cast<int>((seed >> 16) % 140);
    out += "\x1b[" + std::to_string(31 + (seed >> 8) % 7) + "m[" + std::to_string(seed % 1000) + "]\x1b[m ";
    if (seed % 5 == 0) out += "\x1b[38;5;" + std::to_string(seed % 256) + "m";
    if (seed % 7 == 0) out += "\x1b[48;2;10;20;" + std::to_string(seed % 256) + "m";
    for (int i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + (seed + i * 7) % 26));
    out += "\x1b[0m\r\n";
  }
  return out;
}

Terminal full_terminal() {
  auto t = Terminal::create(200, 50);
  // A line is at most 208 bytes with its escapes, so 400,000 bytes give over 1,900 lines: enough
  // for the 50 rows on screen and the 1,000 of scrollback that SnapshotEncode asks for.
  const std::string text = coloured_text(400'000);
  t->feed(text);
  return std::move(*t);
}

void FeedColouredText(benchmark::State& state) {
  const std::string text = coloured_text(1 << 20);
  auto t = Terminal::create(200, 50);
  // One terminal takes all the passes, so from the second on the text scrolls through a terminal
  // that is already filled.
  for (auto _ : state) t->feed(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(FeedColouredText)->Unit(benchmark::kMillisecond);

void SnapshotEncode(benchmark::State& state) {
  Terminal t = full_terminal();
  if (t.scrollback_rows() < 1000) state.SkipWithError("scrollback not full");
  size_t size = 0;
  for (auto _ : state) {
    std::string s = t.encode_snapshot();
    size = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(SnapshotEncode)->Unit(benchmark::kMicrosecond);

void SnapshotRestore(benchmark::State& state) {
  // Filling and encoding happen before the loop, so only the decoding is timed.
  const std::string snap = full_terminal().encode_snapshot();
  for (auto _ : state) {
    auto t = plaxon::vt::snapshot::decode(snap);
    if (!t) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(SnapshotRestore)->Unit(benchmark::kMicrosecond);

void RenderGrid(benchmark::State& state) {
  Terminal t = full_terminal();
  for (auto _ : state) benchmark::DoNotOptimize(t.read_render_grid());
}
BENCHMARK(RenderGrid)->Unit(benchmark::kMicrosecond);

void VtRepaint(benchmark::State& state) {
  Terminal t = full_terminal();
  // Set up once outside the loop, so an iteration times format_alloc alone.
  plaxon::vt::Formatter f(t);
  f.set_format(plaxon::vt::Format::Vt);
  f.set_extras(0xff6);
  for (auto _ : state) benchmark::DoNotOptimize(f.format_alloc());
}
BENCHMARK(VtRepaint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

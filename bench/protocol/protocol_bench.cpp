// Grid-diff encoding and decoding of a full 200x50 screen, and frame read
// throughput from memory and over a socket pair.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/frame_fd.hpp"
#include "protocol/payload.hpp"

namespace plaxon::protocol {
namespace {

constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 200;

// The foreground index equals the column, so no two neighbouring cells in a row share a style, and
// the background changes with each row. The cell at row 3, column 30 holds h, as 33 % 26 is 7.
std::vector<DirtyRow> full_screen() {
  std::vector<DirtyRow> rows;
  for (std::uint16_t r = 0; r < kRows; ++r) {
    DirtyRow row{r, std::vector<Cell>(kCols)};
    for (std::uint16_t c = 0; c < kCols; ++c) {
      row.cells[c].codepoint = 'a' + (r + c) % 26;
      row.cells[c].fg = CellColour::palette(static_cast<std::uint8_t>(c));
      row.cells[c].bg = CellColour::direct(static_cast<std::uint8_t>(r), 0, 40);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_GridDiffEncode200x50(benchmark::State& state) {
  const auto rows = full_screen();
  // The same rows are encoded every time, so the size of the last payload stands for all of them
  // in the totals below.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = encode_grid_diff_payload(1, kRows, kCols, 0, 0, false, rows);
    bytes = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GridDiffEncode200x50);

void BM_GridDiffDecode200x50(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  const Bytes payload = *encode_grid_diff_payload(1, kRows, kCols, 0, 0, false, full_screen());
  for (auto _ : state) {
    auto diff = decode_grid_diff_payload(payload);
    benchmark::DoNotOptimize(diff);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_GridDiffDecode200x50);

/// `count` "D" frames of `size` bytes each, back to back.
Bytes data_stream(std::size_t size, std::size_t count) {
  // One header serves all the frames, since they share kind and size.
  const auto header = *encode_frame_header(FrameKind::Data, size);
  Bytes stream;
  for (std::size_t i = 0; i < count; ++i) {
    stream.insert(stream.end(), header.begin(), header.end());
    // Growing the stream with a fill value writes the payload in place, without a temporary
    // buffer.
    stream.resize(stream.size() + size, 'x');
  }
  return stream;
}

void BM_FrameReadFromMemory(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes stream = data_stream(size, 64);
  for (auto _ : state) {
    std::span<const std::uint8_t> rest = stream;
    // Each frame gets a fresh reader, and the bytes it used are cut from the front of `rest`.
    // `take` is called without asking `complete`, which relies on the stream holding whole frames
    // and on one feed stopping at a frame's end.
    while (!rest.empty()) {
      FrameReader reader;
      const std::size_t used = *reader.feed(rest);
      rest = rest.subspan(used);
      auto frame = decode_frame(reader.take());
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameReadFromMemory)->Arg(64)->Arg(4096)->Arg(65536);

void BM_FrameReadSocketPair(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kFrames = 256;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const Bytes payload(size, 'x');
  for (auto _ : state) {
    // The writer needs its own thread. At the largest size, 256 frames come to over 16 MB, far
    // more than a socket buffer holds, so writing them all before reading would block forever.
    std::thread writer([&] {
      for (std::size_t i = 0; i < kFrames; ++i) (void)write_frame_fd(fds[0], FrameKind::Data, payload);
    });
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto frame = read_frame_fd(fds[1]);
      benchmark::DoNotOptimize(frame);
    }
    // Joined in every iteration, so that two writers never mix their frames on the socket and none
    // outlives the payload it refers to.
    writer.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // The 5 is the frame header: with 64-byte payloads an iteration moves 256 * 69 = 17,664 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * (size + 5)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
// Wall time is used because half the work happens on the writer's thread, which the main thread's
// CPU time leaves out.
BENCHMARK(BM_FrameReadSocketPair)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

/// The "sessions" reply of a daemon holding one session and the 100
/// tombstones it keeps: what every `plaxon tab attach` reads first.
Control sessions_reply() {
  control::Sessions reply;
  // The single session has just an id and a name, so the tombstones make up nearly all of the
  // message.
  reply.sessions.resize(1);
  reply.sessions[0].id = "a7529530";
  reply.sessions[0].name = "scr";
  for (int i = 0; i < 100; ++i) {
    Tombstone t;
    // Eight hex digits with leading zeros: tombstone 10 gets 0000100a. Every record ends 100
    // seconds after it was created.
    t.id = fmt::format("{:08x}", 0x1000 + i);
    t.name = fmt::format("build-{}", i);
    t.cwd = "/home/user/src/project";
    t.command = "sh -c true";
    t.exit_status = 0;
    t.created_unix = 1'780'000'000 + i;
    t.ended_unix = 1'780'000'100 + i;
    reply.tombstones.push_back(std::move(t));
  }
  reply.re = 1;
  return Control(std::move(reply));
}

void BM_SessionsReplyEncode(benchmark::State& state) {
  // Built before the loop, so filling the records is not part of the encoding time.
  const Control reply = sessions_reply();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = control_to_json(reply);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionsReplyEncode);

// Whole, and as a client that lists sessions reads it.
void BM_SessionsReplyDecode(benchmark::State& state, Result<Control> (*decode)(std::string_view)) {
  // Both variants decode this same full text, tombstones included, so their times compare
  // directly.
  const std::string json = control_to_json(sessions_reply());
  for (auto _ : state) {
    auto decoded = decode(json);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
// The unary plus turns the lambda into the plain function pointer that the benchmark's parameter
// takes.
BENCHMARK_CAPTURE(
    BM_SessionsReplyDecode, whole, +[](std::string_view json) { return decode_control_json(json); });
BENCHMARK_CAPTURE(BM_SessionsReplyDecode, without_tombstones, &decode_control_json_without_tombstones);

}  // namespace
}  // namespace plaxon::protocol

BENCHMARK_MAIN();

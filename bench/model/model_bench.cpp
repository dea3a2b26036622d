// The terminal-model thread end to end: requests in, replies out.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <thread>

#include "session/model/model.hpp"

namespace {

using namespace plaxon::session::model;

// The text is copied once into an immutable shared buffer. Sending it again, as BM_Throughput does
// sixteen times per iteration, passes only the pointer.
SharedBytes bytes_of(const std::string& text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

struct Bench {
  // `carried` is a native snapshot to start the model from; without it the model starts empty. The
  // thread gets the sending end of the reply channel and this object keeps the receiving end.
  Bench(std::uint16_t rows, std::uint16_t cols, std::optional<plaxon::protocol::Bytes> carried = {}) {
    auto [tx, rx] = plaxon::async::make_channel<VtReply>(ctx.get_executor());
    replies.emplace(std::move(rx));
    ModelStart start{std::move(carried),
                     rows,
                     cols,
                     std::move(tx),
                     std::make_shared<std::atomic<std::uint64_t>>(0),
                     std::make_shared<SharedInputState>(),
                     nullptr};
    auto spawned = spawn_model_thread(std::move(start));
    requests = std::move(spawned->requests);
    thread = std::move(spawned->thread);
    share = std::move(spawned->share);
  }
  ~Bench() {
    // Stop has to go out before the join, which would otherwise wait on a thread that has no
    // reason to end.
    requests.send(request::Stop{});
    thread.join();
  }
  // Polls and yields instead of running `ctx`, so no event loop adds to the measured time.
  VtReply next() {
    for (;;) {
      if (auto r = replies->try_receive()) {
        // The receiver counts off each reply it takes, in the counter it shares with the model
        // thread.
        --share->replies_unserved;
        return std::move(*r);
      }
      std::this_thread::yield();
    }
  }
  VtSnapshot snapshot(bool history, bool native) { return snapshot(request::Snapshot{{"b", ++n}, history, native}); }
  VtSnapshot snapshot(request::Snapshot ask) {
    requests.send(std::move(ask));
    for (;;) {
      VtReply r = next();
      // Other replies queued ahead, such as grid diffs, are dropped. With one snapshot asked for
      // at a time, the first to arrive is the answer, so its id isn't checked.
      if (auto* s = std::get_if<reply::Snapshot>(&r)) return std::move(s->snapshot);
    }
  }

  // Declared first and so destroyed last: the receiver below was made from its executor.
  boost::asio::io_context ctx;
  std::optional<plaxon::async::Receiver<VtReply>> replies;
  RequestSender requests;
  ModelThreadHandle thread;
  std::shared_ptr<ModelShare> share;
  std::uint64_t n = 0;
};

// 1000 lines of scrollback and a full, coloured 200x50 screen.
std::string busy_screen() {
  std::string out;
  for (int i = 0; i < 1050; ++i)
    out += fmt::format("\x1b[3{}mline {:5} \x1b[1m{}\x1b[m\r\n", i % 8, i, std::string(150, 'a' + i % 26));
  return out;
}

// Args: scrollback rows asked for, native encoding asked for. An
// interactive attach asks for neither.
void BM_SnapshotEncode(benchmark::State& state) {
  const bool history = state.range(0) != 0;
  const bool native = state.range(1) != 0;
  Bench b(50, 200);
  b.requests.send(request::Output{bytes_of(busy_screen())});
  // This untimed snapshot is queued behind the output, so its reply means that the screen has been
  // parsed before the loop starts.
  b.snapshot(false, false);
  for (auto _ : state) benchmark::DoNotOptimize(b.snapshot(history, native));
}
BENCHMARK(BM_SnapshotEncode)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// An interactive attach's snapshot of an idle model: Arg 0 asked through
// the thread's queue and posted back, 1 built at once on the asking thread.
void BM_SnapshotQueuedOrAtOnce(benchmark::State& state) {
  const bool at_once = state.range(0) != 0;
  Bench b(50, 200);
  b.requests.send(request::Output{bytes_of(busy_screen())});
  b.snapshot(false, false);
  const request::Snapshot ask{{"b", 0}, false, false, false};
  std::uint64_t queued = 0;
  for (auto _ : state) {
    if (at_once) {
      // An empty result falls back to the queued path, so every iteration still yields a snapshot.
      auto snap = snapshot_at_once(*b.share, b.requests, ask);
      if (!snap) {
        ++queued;  // the thread had not let its lock go yet
        snap = b.snapshot(ask);
      }
      benchmark::DoNotOptimize(snap);
    } else {
      benchmark::DoNotOptimize(b.snapshot(ask));
    }
  }
  // This is a total over all iterations. A high count means that the at-once timing is partly that
  // of the queue.
  state.counters["queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_SnapshotQueuedOrAtOnce)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SnapshotRestore(benchmark::State& state) {
  plaxon::protocol::Bytes native;
  {
    // The block stops and joins the first model before timing starts, leaving just its native
    // bytes.
    Bench b(50, 200);
    b.requests.send(request::Output{bytes_of(busy_screen())});
    native = *b.snapshot(false, true).native;
  }
  for (auto _ : state) {
    // One iteration covers starting the thread, restoring the state, the first snapshot, and the
    // stop and join in the destructor.
    Bench restored(50, 200, native);
    benchmark::DoNotOptimize(restored.snapshot(false, false));
  }
  state.counters["native_bytes"] = static_cast<double>(native.size());
}
BENCHMARK(BM_SnapshotRestore)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Throughput(benchmark::State& state) {
  const bool diffs = state.range(0) != 0;
  Bench b(50, 200);
  b.requests.send(request::GridDiffs{diffs});
  // A line takes 175 bytes, so the screen text is 183,750 bytes long and the cut yields a full
  // 65,536.
  const auto chunk = bytes_of(busy_screen().substr(0, 65536));
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) b.requests.send(request::Output{chunk});
    // The snapshot waits until the sixteen chunks before it are handled. Without it the loop would
    // time only the sending.
    b.snapshot(false, false);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * 65536);
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

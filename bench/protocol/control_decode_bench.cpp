// Decoding control messages as the daemon and the client read them: a few
// short requests and replies, and the "sessions" reply of a daemon with 40
// live sessions, read directly and through the tree of values. Each
// benchmark reports the heap allocations it makes per message ("allocs")
// next to its time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "json/direct.hpp"
#include "protocol/control.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace plaxon::protocol {
namespace {

/// A live session as a busy daemon lists it: an agent in a project, with
/// its foreground job.
SessionInfo busy_session(int i) {
  SessionInfo s;
  s.id = fmt::format("{:08x}", 0xa7529530u + static_cast<unsigned>(i));
  s.name = fmt::format("agent-{}", i);
  s.cwd = fmt::format("/home/user/src/project-{}/packages/service", i % 7);
  s.command = "/bin/zsh -l";
  s.pid = 41000 + i;
  s.rows = 50;
  s.cols = 200;
  s.clients = i % 2;
  s.created_unix = 1'780'000'000 + i;
  s.alive = true;
  s.status = i % 3 ? "working" : "needs_you";
  s.agent_id = "claude";
  s.project = fmt::format("project-{}", i % 7);
  s.title = fmt::format("Fix the flaky test in module {}", i);
  s.attached_clients = i % 2;
  s.writer_client_id = fmt::format("c-{:06x}", 0x100000 + i);
  s.foreground_pid = 42000 + i;
  s.foreground_argv = std::vector<std::string>{"node", "/usr/lib/node_modules/agent/cli.js", "--resume"};
  s.foreground_job = true;
  s.child_cwd = s.cwd;
  s.child_executable = "/usr/bin/node";
  return s;
}

std::string sessions_reply(int count) {
  control::Sessions reply;
  for (int i = 0; i < count; ++i) reply.sessions.push_back(busy_session(i));
  reply.re = 1;
  return control_to_json(Control(std::move(reply)));
}

void run(benchmark::State& state, const std::string& json, Result<Control> (*decode)(std::string_view)) {
  if (!decode(json)) {
    state.SkipWithError("the message does not decode");
    return;
  }
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto decoded = decode(json);
    benchmark::DoNotOptimize(decoded);
  }
  const std::size_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
  state.counters["bytes"] = static_cast<double>(json.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

Result<Control> whole(std::string_view json) { return decode_control_json(json); }

void BM_DecodeSessions40(benchmark::State& state) { run(state, sessions_reply(40), &whole); }
BENCHMARK(BM_DecodeSessions40);

// Through the tree of values, as a reader with a bound on what it builds
// (the daemon) takes it.
Result<Control> by_tree(std::string_view json) {
  return decode_control_json(json, DecodeLimits{std::numeric_limits<std::size_t>::max() - 1});
}
void BM_DecodeSessions40Tree(benchmark::State& state) { run(state, sessions_reply(40), &by_tree); }
BENCHMARK(BM_DecodeSessions40Tree);

// As `plaxon tab ls` reads it.
void BM_DecodeSessions40WithoutTombstones(benchmark::State& state) {
  run(state, sessions_reply(40), &decode_control_json_without_tombstones);
}
BENCHMARK(BM_DecodeSessions40WithoutTombstones);

// The same read straight from the text into the reply's record, no tree.
Result<Control> direct_without_tombstones(std::string_view json) {
  auto sessions = json::read_direct_tagged<control::Sessions>(json, "op", "sessions", "tombstones");
  if (!sessions) return fail("not read directly");
  return Control(std::move(*sessions));
}
void BM_DecodeSessions40Direct(benchmark::State& state) { run(state, sessions_reply(40), &direct_without_tombstones); }
BENCHMARK(BM_DecodeSessions40Direct);

void BM_DecodeMessage(benchmark::State& state, const char* json) { run(state, json, &whole); }
BENCHMARK_CAPTURE(BM_DecodeMessage, hello,
                  R"({"op":"hello","proto":3,"min_proto":1,"role":"control","caps":["fresh_foreground","tty_drain"],)"
                  R"("client":"plaxon-cli"})");
BENCHMARK_CAPTURE(BM_DecodeMessage, hello_ok,
                  R"({"op":"hello_ok","proto":3,"caps":["fresh_foreground","tty_drain"],"host_id":"3f2a9c1e",)"
                  R"("host":"devbox","client_id":"c-1a2b3c","version":"0.9.0","home":"/home/user"})");
BENCHMARK_CAPTURE(BM_DecodeMessage, list, R"({"op":"list","seq":1,"tombstones":false})");
BENCHMARK_CAPTURE(BM_DecodeMessage, send, R"({"op":"send","id":"a7529530","data":[108,115,32,45,108,97,13],"seq":2})");
BENCHMARK_CAPTURE(BM_DecodeMessage, attach,
                  R"({"op":"attach","target":"agent-3","create_if_missing":null,"rows":50,"cols":200,)"
                  R"("mode":"interact","tty":true,"seq":4})");
BENCHMARK_CAPTURE(
    BM_DecodeMessage, error,
    R"({"op":"error","re":4,"code":"not_found","message":"no session named `agent-9`","retryable":false})");

}  // namespace
}  // namespace plaxon::protocol

BENCHMARK_MAIN();

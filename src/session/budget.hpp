// The per-connection byte budget for bulky outbound items (stream bytes,
// history chunks, grid diffs). The session side charges before queueing and
// refuses beyond the limit; the connection's writer and forwarder give bytes
// back as frames are written or dropped. Control replies and events count
// too (`control_bytes`): they are never refused, since every request gets its
// answer, but while they fill the budget bulky items are refused and the
// connection reads no further requests. Shared between threads; atomics only.
#pragma once

#include <atomic>
#include <cstdint>

namespace plaxon::session {

struct OutboundBudget {
  /// 4 MiB; exactly the limit is allowed.
  static constexpr std::uint64_t kLimit = 4 * 1024 * 1024;
  /// The limit as messages show it ("{} MiB").
  static constexpr std::uint64_t kLimitMiB = 4;

  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> dropped{false};
  /// Encoded replies and events queued and not yet written; untouched by
  /// reset().
  std::atomic<std::uint64_t> control_bytes{0};

  /// Adds `bytes` unless the sum with the queued replies would pass the limit
  /// (or overflow). On success returns true and stores the generation the
  /// charge belongs to.
  bool reserve(std::uint64_t bytes, std::uint64_t& charged_generation) {
    std::uint64_t current = queued_bytes.load();
    for (;;) {
      const std::uint64_t others = control_bytes.load();
      if (bytes > kLimit || others > kLimit - bytes || current > kLimit - bytes - others)
        return false;
      if (queued_bytes.compare_exchange_weak(current, current + bytes)) {
        charged_generation = generation.load();
        return true;
      }
    }
  }

  /// Gives bytes back, saturating at 0, only when they were charged in the
  /// current generation.
  void release(std::uint64_t bytes, std::uint64_t charged_generation) {
    if (charged_generation != generation.load()) return;
    std::uint64_t current = queued_bytes.load();
    while (!queued_bytes.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
    }
  }

  void charge_control(std::uint64_t bytes) { control_bytes.fetch_add(bytes); }
  void release_control(std::uint64_t bytes) {
    std::uint64_t current = control_bytes.load();
    while (!control_bytes.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
    }
  }

  /// More than the limit is waiting to be written.
  bool full() const { return queued_bytes.load() + control_bytes.load() > kLimit; }

  /// Starts a new generation with nothing queued (a resynchronised client):
  /// items charged before no longer give bytes back.
  void reset() {
    generation.fetch_add(1);
    queued_bytes.store(0);
  }
};

}  // namespace plaxon::session

// The per-connection byte budget for bulky outbound items (stream bytes,
// history chunks, grid diffs). The session side charges before queueing and
// refuses beyond the limit; the connection's writer and forwarder give bytes
// back as frames are written or dropped. Shared between threads; atomics only.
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

  /// Adds `bytes` unless the sum would pass the limit (or overflow). On
  /// success returns true and stores the generation the charge belongs to.
  bool reserve(std::uint64_t bytes, std::uint64_t& charged_generation) {
    std::uint64_t current = queued_bytes.load();
    for (;;) {
      if (bytes > kLimit || current > kLimit - bytes) return false;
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

  /// Starts a new generation with nothing queued (a resynchronised client):
  /// items charged before no longer give bytes back.
  void reset() {
    generation.fetch_add(1);
    queued_bytes.store(0);
  }
};

}  // namespace plaxon::session

// The per-connection byte budget for bulky outbound items (stream bytes,
// history chunks, grid diffs). The session side charges before queueing and
// refuses beyond the limit; the connection's writer and forwarder give bytes
// back as frames are written or dropped. Control replies and events count
// too (`control_bytes`): they are never refused, since every request gets its
// answer, but while they fill the budget bulky items are refused and the
// connection reads no further requests. Shared between threads: the
// counters are atomics, and charges, refunds and resets of the bulky
// count take one short lock so a reset never loses track of bytes in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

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
  /// Bytes charged in earlier generations and not yet refunded: what a
  /// resynchronised client still has queued from before.
  std::atomic<std::uint64_t> stale_bytes{0};
  /// Counts every refund: it moves while the client takes its output.
  std::atomic<std::uint64_t> progress{0};

  /// Adds `bytes` unless the sum with the queued replies would pass the limit
  /// (or overflow). On success returns true and stores the generation the
  /// charge belongs to.
  bool reserve(std::uint64_t bytes, std::uint64_t& charged_generation) {
    std::lock_guard lock(mutex_);
    const std::uint64_t current = queued_bytes.load();
    const std::uint64_t others = control_bytes.load();
    if (bytes > kLimit || others > kLimit - bytes || current > kLimit - bytes - others) return false;
    queued_bytes.store(current + bytes);
    charged_generation = generation.load();
    return true;
  }

  /// Gives bytes back, saturating at 0: to the queued count when they were
  /// charged in the current generation, else to the stale count.
  void release(std::uint64_t bytes, std::uint64_t charged_generation) {
    std::lock_guard lock(mutex_);
    progress.fetch_add(1);
    auto& count = charged_generation == generation.load() ? queued_bytes : stale_bytes;
    const std::uint64_t current = count.load();
    count.store(current > bytes ? current - bytes : 0);
  }

  void charge_control(std::uint64_t bytes) { control_bytes.fetch_add(bytes); }
  void release_control(std::uint64_t bytes) {
    std::uint64_t current = control_bytes.load();
    while (!control_bytes.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {}
  }

  /// More than the limit is waiting to be written.
  bool full() const { return queued_bytes.load() + control_bytes.load() > kLimit; }

  /// Starts a new generation with nothing queued (a resynchronised client):
  /// items charged before no longer give bytes back.
  void reset() {
    std::lock_guard lock(mutex_);
    generation.fetch_add(1);
    stale_bytes.fetch_add(queued_bytes.exchange(0));
  }

  /// Little enough is left from earlier generations that another reset keeps
  /// the connection's memory bounded.
  bool earlier_generations_drained() const { return stale_bytes.load() <= kLimit / 2; }

 private:
  std::mutex mutex_;
};

}  // namespace plaxon::session

// The pty input writer: the only writer of a session's pty master. Chunks
// are written in the order they were queued, waiting for write readiness when
// the program is not reading; the session task never blocks on it.
//
// Whoever feeds it client input holds back instead of piling it up: once
// kInputHoldBytes wait unwritten, the source (a client's connection or
// terminal, a send) is not read until the backlog is below kInputResumeBytes
// (InputRoom). kMaxQueuedInputBytes is only the backstop against input
// nobody holds back (answers to a program's own queries while it reads
// none of its input): beyond it enqueue() answers busy and keeps nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace plaxon::pty {

class PtyMaster;

/// Backlog (queued plus the unwritten rest of the chunk being written) from
/// which sources of client input stop being read.
inline constexpr std::size_t kInputHoldBytes = 4 * 1024 * 1024;
/// Backlog below which held-back sources are read again.
inline constexpr std::size_t kInputResumeBytes = kInputHoldBytes / 4;
/// Input that the sends of one connection, and those of the whole daemon,
/// may have waiting for programs to read it (queued to their writers or
/// waiting to be): a send past it is refused, retryably, with nothing of it
/// written. A send when none waits is always taken.
inline constexpr std::size_t kConnectionInputBytes = 4 * kInputHoldBytes;
inline constexpr std::size_t kDaemonInputBytes = 16 * kInputHoldBytes;
/// Backlog beyond which enqueue() refuses input.
inline constexpr std::size_t kMaxQueuedInputBytes = 64 * 1024 * 1024;

/// The writer's backlog as those who feed it see it, from any thread.
class InputRoom {
 public:
  /// At or above kInputHoldBytes and the writer still runs: read no more
  /// input from the source.
  bool full() const { return !ended_.load() && backlog_.load() >= kInputHoldBytes; }
  std::size_t backlog() const { return backlog_.load(); }
  /// Calls `ready` once the backlog is below kInputResumeBytes or the
  /// writer has ended: at once when it already is, else on the writer's
  /// thread.
  void when_room(std::function<void()> ready);

  bool ended() const { return ended_.load(); }
  /// Every byte ever queued, and every queued byte written since: a
  /// source that noted queued_total() after queueing has nothing left
  /// unwritten once written_total() reaches that mark.
  std::uint64_t queued_total() const { return queued_total_.load(); }
  std::uint64_t written_total() const { return written_total_.load(); }
  /// The backlogs of every writer of the process together.
  static std::size_t all_backlogs();

  // The writer's side.
  void add(std::size_t bytes);
  void written(std::size_t bytes);
  void end();

 private:
  void wake();
  std::atomic<std::size_t> backlog_{0};
  std::atomic<std::uint64_t> queued_total_{0}, written_total_{0};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;
};

enum class EnqueueResult {
  queued,  ///< the writer will write it after everything queued before
  busy,    ///< the backlog would exceed kMaxQueuedInputBytes; nothing was kept
  closed,  ///< the writer has ended, was stopped or its queue was closed
};

namespace detail {
struct WriterState;
}

class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept;
  PtyWriter& operator=(PtyWriter&&) noexcept;
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;
  /// Stops the writer (as stop()), so it never outlives its session.
  ~PtyWriter();

  /// Queues a chunk without waiting. An empty chunk is accepted and dropped.
  EnqueueResult enqueue(std::string bytes);

  /// No more input: the writer ends after writing what is queued (or at the
  /// first write error). The pending list is left alone.
  void close();

  /// The one-shot stop: the writer ends promptly, leaving in the pending list
  /// the unwritten rest of its current chunk, then every queued chunk, in
  /// order. Later enqueues answer closed.
  void stop();

  /// Completes once the writer task has ended.
  boost::asio::awaitable<void> wait_ended();
  bool ended() const;

  /// The input a stop left unwritten, in order; leaves the list empty.
  std::vector<std::string> take_pending();

  /// Bytes queued and not yet written.
  std::size_t queued_bytes() const;

  /// The backlog, for those who hold their input back.
  const std::shared_ptr<InputRoom>& room() const;

 private:
  explicit PtyWriter(std::shared_ptr<detail::WriterState> state);
  friend Result<PtyWriter> start_pty_writer(PtyMaster& master, std::vector<std::string> pending);

  std::shared_ptr<detail::WriterState> state_;
};

/// Starts the writer task for `master` on a strand of its executor, with
/// `pending` (input carried over from an earlier daemon) written before
/// anything new. The writer works on its own duplicate of the descriptor.
Result<PtyWriter> start_pty_writer(PtyMaster& master, std::vector<std::string> pending = {});

}  // namespace plaxon::pty

// The pty input writer: the only writer of a session's pty master. Chunks
// are written in the order they were queued, waiting for write readiness when
// the program is not reading; the session task never blocks on it.
//
// Queued input is bounded: at most kMaxQueuedInputBytes may wait unwritten;
// beyond that enqueue() answers busy and keeps nothing, instead of growing
// memory for a program that stopped reading its terminal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace plaxon::pty {

class PtyMaster;

/// Bytes of input that may wait unwritten (queued plus the unwritten rest of
/// the chunk being written).
inline constexpr std::size_t kMaxQueuedInputBytes = 4 * 1024 * 1024;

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

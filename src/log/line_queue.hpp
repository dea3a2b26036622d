// The lines on their way to the log's descriptor: whoever logs appends to a
// bounded buffer and goes on; one writer thread of its own writes them, so
// only that thread ever waits on a descriptor nobody reads. Lines that find
// the buffer full, or whose write fails (a full disk, a broken pipe), are
// dropped and counted; the count is written once a later write succeeds.
// A line for a regular file with nothing queued ahead of it is written at
// once by the thread that logs it: a file waits for no reader, and the log
// file then holds each line as soon as it is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace plaxon::log {

class LineQueue {
 public:
  /// Lines for `fd`, at most `capacity` bytes of them waiting. The writer
  /// starts with the first line; one that cannot start (no thread to spare)
  /// is tried again with the next.
  LineQueue(int fd, std::size_t capacity);
  /// Waits for the writer to end: whoever owns `fd` makes its writes end
  /// (read them, or close the reading side).
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  /// Queues `text` (whole lines) and returns at once. In a child forked from
  /// the process that made the queue, writes it directly instead.
  void push(std::string_view text);

  /// Waits, at most `bound`, until every line queued before the call has
  /// been written or dropped; false when some have not. With no writer
  /// running, writes them itself, waiting on the descriptor no longer than
  /// `bound`.
  bool flush(std::chrono::milliseconds bound);

  struct State;

 private:
  std::shared_ptr<State> state_;
  pid_t owner_;
};

}  // namespace plaxon::log

// The log sink (see log.hpp).
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "async/task_end.hpp"
#include "log/line_queue.hpp"

namespace plaxon::log {
namespace {

// What waits for a log nobody reads: a thousand lines or more.
constexpr std::size_t kQueueBytes = 64 * 1024;

std::mutex sink_mutex;
Sink custom_sink;
std::atomic<bool> sink_set{false};

std::atomic<LineQueue*> made{nullptr};

// Never destroyed: its writer may still wait on a descriptor when the
// process ends.
LineQueue& queue() {
  static LineQueue* const standard_error = [] {
    auto* q = new LineQueue(STDERR_FILENO, kQueueBytes);
    made.store(q);
    (void)std::atexit([] { (void)flush(); });
    return q;
  }();
  return *standard_error;
}

// A task's end for want of memory is logged here too, never waiting on the
// reader.
[[maybe_unused]] const bool task_ends_logged = (async::set_line_writer(&write), true);

}  // namespace

void write(std::string_view text) {
  if (sink_set.load()) {
    std::lock_guard lock(sink_mutex);
    if (custom_sink) {
      custom_sink(text);
      return;
    }
  }
  queue().push(text);
}

void line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write(text);
}

bool flush(std::chrono::milliseconds bound) {
  LineQueue* q = made.load();
  return !q || q->flush(bound);
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  sink_set.store(static_cast<bool>(sink));
  return std::exchange(custom_sink, std::move(sink));
}

}  // namespace plaxon::log

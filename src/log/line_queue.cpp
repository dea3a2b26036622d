// The log's line queue (see line_queue.hpp).
#include "log/line_queue.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/fd_io.hpp"
#include "base/thread_start.hpp"

namespace plaxon::log {

namespace {

using Clock = std::chrono::steady_clock;

// The writer needs little: a small stack keeps it startable under a tight
// address-space limit.
constexpr std::size_t kWriterStack = 256 * 1024;
// A buffer that grew this large while the descriptor was stuck is given back.
constexpr std::size_t kKeptBuffer = 64 * 1024;

std::uint64_t lines_in(std::string_view text) {
  const auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return std::max<std::uint64_t>(n, 1);
}

constexpr std::string_view kDroppedHead = "plaxond: ";

std::string dropped_line(std::uint64_t n) {
  return std::string(kDroppedHead) + std::to_string(n) +
         (n == 1 ? " log line was dropped\n" : " log lines were dropped\n");
}

// The count a report made by dropped_line tells.
std::uint64_t dropped_count(std::string_view line) {
  line.remove_prefix(kDroppedHead.size());
  std::uint64_t n = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Writes what it can of `text`; the offset reached (all of it unless a write
// failed).
std::size_t write_what_can(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Runs `write` with SIGPIPE and SIGXFSZ blocked, so that a broken pipe or a
// file-size limit is a failed write on a thread that does not block them
// for good; one they raise meanwhile is taken back.
template <class Write>
std::size_t with_write_signals_held(Write&& write) {
  sigset_t writes, saved, pending_before;
  sigemptyset(&writes);
  sigaddset(&writes, SIGPIPE);
  sigaddset(&writes, SIGXFSZ);
  sigpending(&pending_before);
  pthread_sigmask(SIG_BLOCK, &writes, &saved);
  const std::size_t done = write();
  for (const int sig : {SIGPIPE, SIGXFSZ}) {
    if (sigismember(&pending_before, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const timespec now{0, 0};
    while (::sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return done;
}

// write_what_can without waiting on `fd` past `until`: a write of at most
// PIPE_BUF bytes once poll finds room, so that a pipe nobody reads never
// holds the caller.
std::size_t write_within(int fd, std::string_view text, Clock::time_point until) {
  return with_write_signals_held([&] {
    std::size_t done = 0;
    while (done < text.size()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & POLLNVAL)) break;
      const ssize_t n = ::write(fd, text.data() + done, std::min<std::size_t>(text.size() - done, PIPE_BUF));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
}

// A regular file never waits for a reader: a line for it may be written at
// once, by the thread that logs it.
bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

struct LineQueue::State {
  int fd;
  std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;  // the writer's: lines came, or stop
  std::condition_variable idle;  // the flushers': a batch was handled
  std::string pending;
  std::uint64_t pending_lines = 0;
  /// Lines dropped and not reported yet: those whose write failed, which
  /// came before what is pending, and those that found it full, after it.
  std::uint64_t failed = 0, overflowed = 0;
  /// Pushes queued, and those written or dropped since (a flush waits for
  /// the second to reach the first as it found it).
  std::uint64_t queued = 0, handled = 0;
  bool running = false, stop = false;
  /// A batch is being written (by the writer, or a flush with none).
  bool busy = false;
  pthread_t thread{};

  State(int fd, std::size_t capacity) : fd(fd), capacity(capacity) {}

  struct Batch {
    std::string text;  // the lines, then the reports around them
    std::uint64_t lines = 0, before = 0, after = 0;
    std::uint64_t target = 0;  // `queued` when taken
  };

  // Takes what is pending with the counts to report around it. Under the lock.
  void take(Batch& batch) {
    batch.text.swap(pending);
    batch.lines = std::exchange(pending_lines, 0);
    batch.before = std::exchange(failed, 0);
    batch.after = std::exchange(overflowed, 0);
    batch.target = queued;
  }

  // Writes `batch` with `write`, the counts told around its lines; what did
  // not get out, counted in lines.
  template <class Write>
  static std::uint64_t write_out(Batch& batch, Write&& write) {
    std::string& text = batch.text;
    std::size_t begin = 0, end = text.size();
    try {
      if (batch.before != 0) {
        text.insert(0, dropped_line(batch.before));
        begin = text.size() - end;
        end = text.size();
        batch.before = 0;
      }
      if (batch.after != 0) {
        text += dropped_line(batch.after);
        batch.after = 0;
      }
    } catch (const std::bad_alloc&) {}
    const std::size_t done = write(std::string_view(text));
    std::uint64_t lost = batch.before + batch.after;  // not told: told next time
    if (done < begin) lost += dropped_count(std::string_view(text).substr(0, begin));
    if (done < end) {
      // Every line not written to its end, one written in part too.
      const std::string_view rest(text.data() + std::max(done, begin), end - std::max(done, begin));
      std::uint64_t lines = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
      if (end > begin && text[end - 1] != '\n') ++lines;
      lost += std::min(lines, batch.lines);
    }
    if (done < text.size() && end < text.size()) lost += dropped_count(std::string_view(text).substr(end));
    text.clear();
    if (text.capacity() > kKeptBuffer) std::string().swap(text);
    return lost;
  }

  // After a batch was written: under the lock.
  void written(const Batch& batch, std::uint64_t lost) {
    failed += lost;
    handled = batch.target;
    busy = false;
    idle.notify_all();
  }

  void run() {
    Batch batch;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !pending.empty() || stop; });
      if (pending.empty()) return;
      take(batch);
      busy = true;
      lock.unlock();
      const std::uint64_t lost = write_out(batch, [&](std::string_view text) { return write_what_can(fd, text); });
      lock.lock();
      written(batch, lost);
    }
  }

  static void* thread_main(void* arg) {
    std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(arg));
    (*self)->run();
    return nullptr;
  }

  // Starts the writer with every signal blocked: a write's own signal
  // (SIGPIPE, SIGXFSZ) then stays with this thread, and the write fails
  // with its error instead. Under the lock.
  void start(const std::shared_ptr<State>& self) {
    if (running || stop) return;
    auto* arg = new (std::nothrow) std::shared_ptr<State>(self);
    if (!arg) return;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const auto started = start_thread_with_stack(kWriterStack, thread_main, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!started) {
      delete arg;
      return;
    }
    thread = *started;
    running = true;
  }
};

LineQueue::LineQueue(int fd, std::size_t capacity)
    : state_(std::make_shared<State>(fd, capacity)), owner_(::getpid()) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (state_->running) pthread_join(state_->thread, nullptr);
}

void LineQueue::push(std::string_view text) {
  if (text.empty()) return;
  State& s = *state_;
  if (::getpid() != owner_) {
    // A forked child has no writer (nor a lock it can trust).
    (void)write_all(s.fd, text);
    return;
  }
  std::unique_lock lock(s.mutex);
  const std::uint64_t lines = lines_in(text);
  if (s.pending.empty() && !s.busy && is_regular_file(s.fd)) {
    // Nothing ahead of it: written now, under the lock, so lines stay in order.
    State::Batch batch;
    try {
      batch.text.assign(text);
    } catch (const std::bad_alloc&) {
      s.overflowed += lines;
      return;
    }
    batch.lines = lines;
    batch.before = std::exchange(s.failed, 0);
    batch.after = std::exchange(s.overflowed, 0);
    batch.target = ++s.queued;
    const std::uint64_t lost = State::write_out(batch, [&](std::string_view out) {
      return with_write_signals_held([&] { return write_what_can(s.fd, out); });
    });
    s.written(batch, lost);
    return;
  }
  if (s.pending.size() + text.size() > s.capacity) {
    s.overflowed += lines;
    return;
  }
  try {
    s.pending.append(text);
  } catch (const std::bad_alloc&) {
    s.overflowed += lines;
    return;
  }
  s.pending_lines += lines;
  ++s.queued;
  s.start(state_);
  lock.unlock();
  s.wake.notify_one();
}

bool LineQueue::flush(std::chrono::milliseconds bound) {
  if (::getpid() != owner_) return true;
  State& s = *state_;
  const auto until = Clock::now() + bound;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.queued;
  if (s.handled >= target) return true;
  s.start(state_);
  if (s.running) return s.idle.wait_until(lock, until, [&] { return s.handled >= target; });
  // No writer: this thread writes, bounded.
  if (s.busy) return s.idle.wait_until(lock, until, [&] { return s.handled >= target; });
  State::Batch batch;
  s.take(batch);
  s.busy = true;
  lock.unlock();
  const std::uint64_t lost =
      State::write_out(batch, [&](std::string_view text) { return write_within(s.fd, text, until); });
  lock.lock();
  s.written(batch, lost);
  return lost == 0;
}

}  // namespace plaxon::log

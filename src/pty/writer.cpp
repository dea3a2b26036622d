// The pty input writer (see writer.hpp). While nothing is queued there is no
// task: a producer writes directly under the mutex, so a keystroke reaches
// the terminal without a hand-over, and an idle session keeps no coroutine
// for its input. What the terminal does not take is queued and a task is
// started on a strand; it writes until the queue is empty, then ends. The
// task owns a duplicate of the master, so cancelling its own wait never
// disturbs the session task's reads; the duplicate joins the reactor only
// once a write finds the terminal full, so program output does not wake the
// reactor for it too. A stop cancels the task's wait by posting to the
// strand; the task checks the flags under the mutex before every wait, and
// the posted cancel cannot run before that wait starts, so no stop is missed.
#include "pty/writer.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ring_queue.hpp"
#include "pty/master.hpp"

namespace plaxon::pty {

namespace asio = boost::asio;

namespace detail {

struct WriterState : std::enable_shared_from_this<WriterState> {
  WriterState(asio::strand<asio::any_io_executor> strand_, int fd_) : fd(fd_), strand(strand_) {}
  ~WriterState() {
    if (!out && !fd_closed) ::close(fd);
  }

  mutable std::mutex mutex;
  RingQueue<std::string> queue;
  // Queued bytes plus the rest of the current chunk.
  const std::shared_ptr<InputRoom> room = std::make_shared<InputRoom>();
  bool closed = false;
  bool stopped = false;
  bool ended = false;
  bool running = false;  // a task writes what is queued
  std::vector<std::string> pending;
  std::vector<std::function<void()>> end_waiters;

  const int fd;  // owned: by `out` once registered, else closed by finish()
  asio::strand<asio::any_io_executor> strand;
  std::optional<asio::posix::stream_descriptor> out;  // on the strand only
  bool fd_closed = false;                             // on the strand only

  /// Cancels the task's wait for the terminal, from any thread.
  void cancel_wait() {
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;  // the writer may have ended and closed `out` meanwhile
      if (self->out) self->out->cancel(ignored);
    });
  }
};

}  // namespace detail

void InputRoom::when_room(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_.load() && backlog_.load() >= kInputResumeBytes) {
      waiters_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

namespace {
std::atomic<std::size_t> every_backlog{0};
}  // namespace

std::size_t InputRoom::all_backlogs() { return every_backlog.load(); }

void InputRoom::add(std::size_t bytes) {
  backlog_.fetch_add(bytes);
  queued_total_.fetch_add(bytes);
  every_backlog.fetch_add(bytes);
}

void InputRoom::written(std::size_t bytes) {
  const std::size_t before = backlog_.fetch_sub(bytes);
  written_total_.fetch_add(bytes);
  every_backlog.fetch_sub(bytes);
  if (before >= kInputResumeBytes && before - bytes < kInputResumeBytes) wake();
}

void InputRoom::end() {
  every_backlog.fetch_sub(backlog_.exchange(0));
  ended_.store(true);
  wake();
}

void InputRoom::wake() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(waiters_);
  }
  for (auto& call : ready) call();
}

namespace {

using detail::WriterState;

void finish(const std::shared_ptr<WriterState>& s) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(s->mutex);
    s->ended = true;
    s->running = false;
    s->queue.clear();
    waiters.swap(s->end_waiters);
  }
  s->room->end();
  if (s->out) {
    boost::system::error_code ignored;
    s->out->close(ignored);
  } else if (!std::exchange(s->fd_closed, true)) {
    ::close(s->fd);
  }
  for (auto& w : waiters) w();
}

/// The stop: the unwritten tail, then every queued chunk, become the pending list.
void save_unwritten(WriterState& s, std::string& current, std::size_t offset) {
  std::vector<std::string> list;
  if (offset < current.size()) list.push_back(current.substr(offset));
  for (auto& chunk : s.queue) list.push_back(std::move(chunk));
  s.queue.clear();
  s.pending = std::move(list);
}

asio::awaitable<void> run_writer(std::shared_ptr<WriterState> s) {
  async::ShortageWait shortage("a terminal's input writer");
  std::string current;
  std::size_t offset = 0;
  for (;;) {
    if (offset == current.size()) {
      bool drained = false;
      {
        std::lock_guard lock(s->mutex);
        if (s->stopped) break;
        if (!s->queue.empty()) {
          current = std::move(s->queue.front());
          s->queue.pop_front();
          offset = 0;
          continue;
        }
        drained = s->closed;
        if (!drained) {
          s->running = false;  // the next producer writes or starts a task
          co_return;
        }
      }
      finish(s);
      co_return;
    }
    {
      std::lock_guard lock(s->mutex);
      if (s->stopped) break;
    }
    const ssize_t n = ::write(s->fd, current.data() + offset, current.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      s->room->written(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      // A wait there is no memory for is waited out: the input stays.
      bool short_of = false;
      try {
        boost::system::error_code ec;
        if (!s->out) {
          try {
            s->out.emplace(s->strand, s->fd);
          } catch (const boost::system::system_error&) {
            break;  // cannot wait for the terminal: stop as if asked to
          }
        }
        co_await s->out->async_wait(asio::posix::descriptor_base::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
      } catch (...) {
        if (!shortage.caught(std::current_exception())) throw;
        short_of = true;
      }
      if (short_of) co_await shortage.wait();
      continue;
    }
    finish(s);  // a write error ends the writer; queued input is dropped
    co_return;
  }
  {
    std::lock_guard lock(s->mutex);
    save_unwritten(*s, current, offset);
  }
  finish(s);
}

/// Starts the task unless one runs; the caller holds the mutex and calls
/// `spawn_writer` after letting it go when this returned true.
bool claim_task(WriterState& s) { return !s.ended && !std::exchange(s.running, true); }

// A task that cannot be made leaves the claim, so the next input starts one
// (and writes what is queued).
void spawn_writer(const std::shared_ptr<WriterState>& s) {
  try {
    asio::co_spawn(s->strand, run_writer(s), async::LogShortage{"a terminal's input writer"});
  } catch (...) {
    std::lock_guard lock(s->mutex);
    s->running = false;
    throw;
  }
}

}  // namespace

PtyWriter::PtyWriter(std::shared_ptr<detail::WriterState> state) : state_(std::move(state)) {}
PtyWriter::PtyWriter(PtyWriter&&) noexcept = default;
PtyWriter& PtyWriter::operator=(PtyWriter&& other) noexcept {
  if (this != &other) {
    if (state_) stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
PtyWriter::~PtyWriter() {
  if (state_) stop();
}

EnqueueResult PtyWriter::enqueue(std::string bytes) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended || state_->closed || state_->stopped) return EnqueueResult::closed;
    if (bytes.empty()) return EnqueueResult::queued;
    if (bytes.size() > kMaxQueuedInputBytes - std::min(state_->room->backlog(), kMaxQueuedInputBytes))
      return EnqueueResult::busy;
    if (!state_->running) {
      // Nothing is in flight: write now; a task gets only what the terminal
      // did not take.
      const ssize_t n = ::write(state_->fd, bytes.data(), bytes.size());
      if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
      if (bytes.empty()) return EnqueueResult::queued;
    }
    state_->room->add(bytes.size());
    state_->queue.push_back(std::move(bytes));
    start = claim_task(*state_);
  }
  if (start) spawn_writer(state_);
  return EnqueueResult::queued;
}

void PtyWriter::close() {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->ended) return;
    state_->closed = true;
    start = claim_task(*state_);  // a running task ends once it drained the queue
  }
  if (start) spawn_writer(state_);
}

void PtyWriter::stop() {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->ended) return;
    state_->stopped = true;
    start = claim_task(*state_);
  }
  if (!start) {
    state_->cancel_wait();
    return;
  }
  try {
    spawn_writer(state_);
  } catch (...) {
    // Not stopped after all: a stop tried again starts the task.
    std::lock_guard lock(state_->mutex);
    state_->stopped = false;
    throw;
  }
}

bool PtyWriter::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

asio::awaitable<void> PtyWriter::wait_ended() {
  // Not a coroutine itself: g++ 12 mishandles temporaries with destructors
  // inside co_await expressions, so the initiation is handed over directly.
  auto initiation = [state = state_](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared, executor] { asio::post(executor, std::move(*shared)); };
    std::unique_lock lock(state->mutex);
    if (state->ended) {
      lock.unlock();
      resume();
      return;
    }
    state->end_waiters.push_back(std::move(resume));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

std::vector<std::string> PtyWriter::take_pending() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->pending, {});
}

std::size_t PtyWriter::queued_bytes() const { return state_->room->backlog(); }

const std::shared_ptr<InputRoom>& PtyWriter::room() const { return state_->room; }

Result<PtyWriter> start_pty_writer(PtyMaster& master, std::vector<std::string> pending) {
  proc::UniqueFd fd(::fcntl(master.native_handle(), F_DUPFD_CLOEXEC, 3));
  if (!fd) return fail(Error::errno_error(errno).context("duplicating the pty master for its writer"));
  auto strand = asio::make_strand(master.get_executor());
  auto state = std::make_shared<WriterState>(strand, fd.release());
  for (auto& chunk : pending) {
    if (chunk.empty()) continue;
    state->room->add(chunk.size());
    state->queue.push_back(std::move(chunk));
  }
  if (!state->queue.empty()) {
    state->running = true;
    spawn_writer(state);
  }
  return PtyWriter(state);
}

}  // namespace plaxon::pty

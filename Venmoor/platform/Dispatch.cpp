/*
 * Builds semaphores, background work and descriptor watching on standard threads, condition
 * variables, poll and an eventfd. A serial queue has one worker draining a deque, while a read
 * source watches from a detached thread started by dispatchGlobalAsync. Both keep their working
 * data in a State that the thread shares, so it outlives the owning object when the thread
 * finishes later.
 */
#include "Venmoor/platform/Dispatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>

#include "Venmoor/platform/Frameworks.hpp"

namespace VenmoorPlatform {

// Notified under the lock: a waiter may destroy the semaphore as soon as it
// sees the count.
void Semaphore::signal() {
  std::lock_guard guard(lock_);
  ++count_;
  changed_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  // On a timeout the count is left untouched, so a later signal is still there for the next
  // waiter.
  if (!changed_.wait_for(guard, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void dispatchGlobalAsync(std::function<void()> work) {
  // Thrown as the same exception type std::thread uses, so callers handle both cases with one
  // catch.
  if (guestFaults().noThreads) throw std::system_error(EAGAIN, std::generic_category(), "no thread can start");
  std::thread(std::move(work)).detach();
}

struct SerialQueue::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> work;
  bool ending = false;
  std::thread thread;

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return ending || !work.empty(); });
      // Empty here means the queue is ending. Testing the work rather than the flag lets
      // everything queued run first.
      if (work.empty()) return;
      auto next = std::move(work.front());
      work.pop_front();
      // Unlocked while the block runs, so the block can queue more work here without deadlock.
      guard.unlock();
      next();
      guard.lock();
    }
  }
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_] { state->run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(state_->lock);
    state_->ending = true;
  }
  state_->changed.notify_all();
  // The queue may be destroyed by one of its own blocks. A thread cannot join itself, so it is
  // detached and its shared state carries it to the end.
  if (state_->thread.get_id() == std::this_thread::get_id())
    state_->thread.detach();
  else
    state_->thread.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard guard(state_->lock);
    state_->work.push_back(std::move(work));
  }
  state_->changed.notify_all();
}

struct ReadSource::State {
  int fd;
  int wake = -1;
  std::function<void()> eventHandler;
  std::function<void()> cancelHandler;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> resumed{false};
  std::once_flag cancelOnce;

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  // Watches until an event or cancellation; then runs the cancel handler.
  void watch() {
    while (!cancelled.load()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      // There is no timeout, so cancel() has to write to the eventfd to end this wait.
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Cancellation wins when it arrives together with an event.
      if (cancelled.load()) break;
      // Hang-up and error bits count as events as well as readable data. The source fires once,
      // then goes on to the cancel handler.
      if (n < 0 || fds[0].revents) {
        eventHandler();
        break;
      }
    }
    std::call_once(cancelOnce, [&] { cancelHandler(); });
  }
};

ReadSource::ReadSource(int fd, std::function<void()> eventHandler, std::function<void()> cancelHandler)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  state_->eventHandler = std::move(eventHandler);
  state_->cancelHandler = std::move(cancelHandler);
}

// The watcher shares the state, so the wake descriptor lives until both
// are done with it.
ReadSource::~ReadSource() { cancel(); }

void ReadSource::resume() {
  if (state_->resumed.exchange(true)) return;
  auto state = state_;
  try {
    dispatchGlobalAsync([state] { state->watch(); });
  } catch (const std::system_error&) {
    state_->resumed = false;  // nothing watches: a cancel runs the handler itself
    throw;
  }
}

void ReadSource::cancel() {
  if (state_->cancelled.exchange(true)) return;
  std::uint64_t one = 1;
  if (state_->wake >= 0) (void)!::write(state_->wake, &one, sizeof one);
  if (!state_->resumed.load()) {
    // Without a watcher the handler runs on the calling thread; this copy keeps the state alive if
    // the handler destroys the source.
    auto state = state_;
    std::call_once(state->cancelOnce, [&] { state->cancelHandler(); });
  }
}

}  // namespace VenmoorPlatform

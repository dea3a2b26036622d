// Executor: a fixed pool of detached threads over one job list. SerialQueue
// keeps its own list and at most one drain job in the executor at a time.
#include "QZControlCore/runtime/SerialQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "QZControlCore/runtime/Reactor.hpp"

namespace QZControlCore {

struct Executor::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
};

Executor& Executor::shared() {
  static Executor* executor = new Executor();  // lives for the whole process
  return *executor;
}

Executor::Executor() : state_(new State) {
  // hardware_concurrency() may return 0 when the count is unknown; the minimum of four covers that
  // case.
  unsigned count = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    std::thread([state = state_] {
      pthread_setname_np(pthread_self(), "qz-executor");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(state->mutex);
          state->ready.wait(lock, [&] { return !state->jobs.empty(); });
          job = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        // Runs outside the lock so that other workers can take jobs meanwhile. A job must not let
        // an exception escape, as that would end the process; perform() meets this by capturing
        // exceptions in its packaged_task.
        job();
      }
    }).detach();
  }
}

void Executor::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->ready.notify_one();
}

struct SerialQueue::Private {
  std::mutex mutex;
  std::deque<std::function<void()>> blocks;
  bool scheduled = false;
};

namespace {
// Set only while drain() runs on this thread, which is how isCurrent() recognises its own blocks.
thread_local const SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), private_(std::make_shared<Private>()) {}

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

void SerialQueue::async(std::function<void()> block) {
  bool schedule = false;
  {
    std::lock_guard lock(private_->mutex);
    private_->blocks.push_back(std::move(block));
    // The flag stays true while a drain job is pending or running, so two quick submissions post
    // one job and the second block only joins the list. This is what keeps blocks from
    // overlapping.
    if (!private_->scheduled) schedule = private_->scheduled = true;
  }
  if (schedule) Executor::shared().post([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::asyncAfter(double seconds, std::function<void()> block) {
  // The timer holds the queue alive until it fires. Moving the block out is fine because the timer
  // calls back once.
  Reactor::shared().addTimer(
      seconds, [self = shared_from_this(), block = std::move(block)]() mutable { self->async(std::move(block)); });
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::drain() {
  // Runs a bounded batch, then yields the worker to other queues.
  const SerialQueue* previous = currentQueue;
  currentQueue = this;
  // With 100 blocks waiting, this run takes 64 and the reposted job takes the other 36.
  for (int i = 0; i < 64; ++i) {
    std::function<void()> block;
    {
      std::lock_guard lock(private_->mutex);
      if (private_->blocks.empty()) {
        // Cleared under the same lock as the emptiness test; otherwise a block added in between
        // would see the flag set and be left without a drain job.
        private_->scheduled = false;
        currentQueue = previous;
        return;
      }
      block = std::move(private_->blocks.front());
      private_->blocks.pop_front();
    }
    block();
  }
  currentQueue = previous;
  // scheduled is still true here, so a concurrent async() does not post a second drain job.
  Executor::shared().post([self = shared_from_this()] { self->drain(); });
}

}  // namespace QZControlCore

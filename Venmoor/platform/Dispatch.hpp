// Dispatch stand-ins of the guest platform: a counting semaphore with a
// time limit, work run on the shared concurrent ("global") queue, and a read
// source that calls its handler on that queue when a descriptor becomes
// readable or is closed by its peer, with a cancel handler run once after
// cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace VenmoorPlatform {

class Semaphore {
 public:
  explicit Semaphore(long count = 0) : count_(count) {}
  void signal();
  void wait();
  /// False when the time ran out first.
  bool wait(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  long count_;
};

/// Runs `work` on a thread of the shared concurrent queue. Throws
/// std::system_error, the work not run, when no thread can start (the
/// guest_no_threads fault, or the process's limit).
void dispatchGlobalAsync(std::function<void()> work);

/// A serial queue: blocks run one at a time, in order, on a thread of its
/// own. Destruction runs what was queued, then ends the thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  const std::string& label() const { return label_; }
  void async(std::function<void()> work);

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;
};

class ReadSource {
 public:
  /// Nothing is watched until resume().
  ReadSource(int fd, std::function<void()> eventHandler, std::function<void()> cancelHandler);
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  /// Throws std::system_error, nothing watched, when the shared queue can
  /// start no thread.
  void resume();
  /// Stops watching; the cancel handler runs once, on the queue, after any
  /// running event handler. Safe from any thread, more than once.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace VenmoorPlatform

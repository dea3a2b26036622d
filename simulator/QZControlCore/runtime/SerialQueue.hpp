// Serial dispatch queues on a shared executor. A SerialQueue runs the blocks
// submitted to it one at a time, in submission order, on the threads of the
// process-wide Executor. perform() lets a caller run a function on a queue
// and wait for its result. Blocks must not block for long: the executor has
// a fixed number of threads (at least four) shared by every queue.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace QZControlCore {

/// A fixed pool of worker threads shared by every SerialQueue.
class Executor {
 public:
  static Executor& shared();
  void post(std::function<void()> job);

 private:
  Executor();
  struct State;
  State* state_;
};

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  /// A new queue; the label names it in diagnostics ("com.zembra.…").
  static std::shared_ptr<SerialQueue> make(std::string label);

  const std::string& label() const { return label_; }
  /// Submits a block; returns at once.
  void async(std::function<void()> block);
  /// Submits a block `seconds` from now.
  void asyncAfter(double seconds, std::function<void()> block);
  /// True when called from a block running on this queue.
  bool isCurrent() const;

  /// Runs `work` on the queue and waits for its value or exception. The wait
  /// cannot be cancelled; the function always runs. Never call it from a
  /// block of the same queue.
  template <class F>
  std::invoke_result_t<F> perform(F&& work) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto future = task->get_future();
    async([task] { (*task)(); });
    return future.get();
  }

  struct Private;
  explicit SerialQueue(std::string label);

 private:
  void drain();
  std::string label_;
  std::shared_ptr<Private> private_;
};

using QueuePtr = std::shared_ptr<SerialQueue>;

}  // namespace QZControlCore

// Waiting out a shortage. A task that serves a session or a connection for
// its whole life is never dropped for want of memory or a thread: it
// catches the shortage where it can take its work up again, waits here,
// and tries again. The sibling for tasks that may end is task_end.hpp.
#pragma once

#include <chrono>
#include <exception>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace plaxon::async {

class ShortageWait {
 public:
  /// The first wait of a run of shortages (10 ms); each next one doubles,
  /// up to kLongest.
  static constexpr std::chrono::milliseconds kShortest{10};
  static constexpr std::chrono::milliseconds kLongest{1000};

  /// `what` names the task in its log line; it outlives this.
  explicit ShortageWait(std::string_view what) : what_(what) {}

  /// Whether `error` is a shortage to wait out. The first of a run is logged
  /// ("plaxond: {what} waits for memory: …; trying again"); a run ends once
  /// the task has served for twice kLongest without one.
  bool caught(const std::exception_ptr& error);

  /// The wait before the next try, on the awaiting coroutine's executor.
  /// With no memory even for the timer's wait, the thread sleeps it instead.
  boost::asio::awaitable<void> wait();

 private:
  std::string_view what_;
  std::chrono::milliseconds next_ = kShortest;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace plaxon::async

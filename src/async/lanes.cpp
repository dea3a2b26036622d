#include "async/lanes.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace plaxon::async {

namespace {

struct Lane {
  // One thread runs it: posts made on that thread stay in its own queue.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

// Never torn down: the process ends with its lanes running.
std::vector<Lane*>& lanes() {
  static auto* all = new std::vector<Lane*>();
  return *all;
}
std::atomic<bool> claimed{false};
std::atomic<bool> started{false};
std::atomic<unsigned> next{0};
thread_local Lane* this_lane = nullptr;

}  // namespace

void start_lanes(unsigned count) {
  if (count == 0 || claimed.exchange(true)) return;
  for (unsigned i = 0; i < count; ++i) {
    auto* lane = new Lane();
    // The lane's reactor (its descriptors) made now: made on first use, it
    // could find the process out of descriptors, and the lane would fail.
    boost::asio::steady_timer{lane->io};
    lanes().push_back(lane);
    std::thread([lane] {
      this_lane = lane;
      lane->io.run();
    }).detach();
  }
  started.store(true);
}

bool lanes_running() { return started.load(); }

boost::asio::any_io_executor pick_lane(const boost::asio::any_io_executor& fallback) {
  if (!started.load()) return fallback;
  auto& all = lanes();
  return all[next.fetch_add(1) % all.size()]->io.get_executor();
}

boost::asio::any_io_executor this_lane_or_next(const boost::asio::any_io_executor& fallback) {
  if (this_lane) return this_lane->io.get_executor();
  return pick_lane(fallback);
}

}  // namespace plaxon::async

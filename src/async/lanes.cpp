/*
 * Runs event loops of one thread each and hands out their executors. start_lanes fills the shared
 * list once and only then sets `started`; the other functions that read the list check that flag
 * first and take no lock, so the list must not change afterwards. Each lane's thread notes its
 * lane and index in thread-locals, from which this_lane_or_next and lane_socket_name answer, and
 * lane_of_socket_name turns such a name back into an executor. ThreadPool instead shares one
 * io_context among its threads.
 */
#include "async/lanes.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "base/thread_start.hpp"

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
std::atomic<unsigned long> named{0};
thread_local Lane* this_lane = nullptr;
thread_local unsigned this_index = 0;

// "\0plaxond-lane/PID/" before the lane index and a counter.
std::string lane_name_prefix() {
  // Added by count: built from a literal that begins with NUL, the string would end before its
  // first character.
  std::string prefix(1, '\0');
  prefix += "plaxond-lane/";
  prefix += std::to_string(::getpid());
  prefix += '/';
  return prefix;
}

// A lane's reactor: its epoll, its wake-up and its timer descriptors.
constexpr std::size_t kLaneDescriptors = 3;

// The descriptors still free under the open-file limit; none when the
// limit is unbounded or unknown.
std::optional<std::size_t> free_descriptors(rlim_t& limit) {
  rlimit got{};
  if (::getrlimit(RLIMIT_NOFILE, &got) != 0 || got.rlim_cur == RLIM_INFINITY) return std::nullopt;
  limit = got.rlim_cur;
#if defined(__linux__)
  DIR* dir = ::opendir("/proc/self/fd");
#else
  DIR* dir = ::opendir("/dev/fd");
#endif
  // No descriptor for the listing itself means none is free; after any other failure the count is
  // unknown, and start_lanes skips its check.
  if (dir == nullptr) return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++open;
  ::closedir(dir);
  // With a limit of 1024 and 21 entries counted, 20 are open and 1004 free.
  open = open > 0 ? open - 1 : 0;  // the directory's own
  return got.rlim_cur > open ? got.rlim_cur - open : 0;
}

}  // namespace

void run_serving(boost::asio::io_context& io) {
  for (;;) {
    try {
      // After a handler throws, run() may be called again without restart(), and the handlers
      // still queued go on.
      io.run();
      return;
    } catch (...) {
      const auto error = std::current_exception();
      if (!is_shortage(error)) throw;
      log_dropped("a task on an event loop", error);
    }
  }
}

ThreadPool::ThreadPool(unsigned count) : work_(io_.get_executor()) {
  // Reserved first, so push_back cannot throw while holding a running thread, whose destruction
  // would end the process.
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto thread = start_thread([this] { run_serving(io_); });
    if (!thread) {
      // The destructor does not run when the constructor throws, so the threads already started
      // are joined here.
      stop_and_join();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              thread.error().to_string());
    }
    threads_.push_back(std::move(*thread));
  }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

Status start_lanes(unsigned count, std::size_t reserve) {
  // The exchange lets one caller through even when several race; a count of 0 does not use up that
  // one start.
  if (count == 0 || claimed.exchange(true)) return {};
  lanes().reserve(count);
  Status outcome;
  for (unsigned i = 0; i < count && outcome; ++i) {
    rlim_t limit = 0;
    // Counted again for each lane, since those before it took theirs: a reserve of 100 asks for
    // 103 free.
    if (const auto free = free_descriptors(limit); free && *free < kLaneDescriptors + reserve) {
      outcome = fail(
          "the open-file limit ({}) leaves descriptors for {} of {} lanes beside {} kept for connections "
          "and sessions",
          static_cast<std::uint64_t>(limit), i, count, reserve);
      break;
    }
    auto lane = std::make_unique<Lane>();
    // The lane's reactor (its descriptors) made now: made on first use, it
    // could find the process out of descriptors, and the lane would fail.
    try {
      boost::asio::steady_timer{lane->io};
    } catch (const std::system_error& e) {
      outcome = fail("{}", e.what());
      break;
    }
    outcome = start_detached([lane = lane.get(), i] {
      this_lane = lane;
      this_index = i;
      run_serving(lane->io);
    });
    // The thread has only a plain pointer; the list takes ownership once it has started, and a
    // failed start frees the lane here.
    if (outcome) lanes().push_back(lane.release());
  }
  if (!lanes().empty()) started.store(true);
  // With 2 of 4 lanes started, the error names lane 3 of 4.
  if (!outcome) return fail(outcome.error().context(fmt::format("starting lane {} of {}", lanes().size() + 1, count)));
  return {};
}

bool lanes_running() { return started.load(); }

std::function<void()> hold_lanes() {
  if (!started.load()) return [] {};
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = released->get_future().share();
  // Each lane's one thread waits in this handler; later ones queue behind.
  for (Lane* lane : lanes()) boost::asio::post(lane->io, [go] { go.wait(); });
  // A second call would throw, as a promise takes one value.
  return [released] { released->set_value(); };
}

boost::asio::any_io_executor pick_lane(const boost::asio::any_io_executor& fallback) {
  if (!started.load()) return fallback;
  auto& all = lanes();
  // With 3 lanes, successive calls give lanes 0, 1, 2, then 0 again.
  return all[next.fetch_add(1) % all.size()]->io.get_executor();
}

boost::asio::any_io_executor this_lane_or_next(const boost::asio::any_io_executor& fallback) {
  if (this_lane) return this_lane->io.get_executor();
  return pick_lane(fallback);
}

std::optional<std::string> lane_socket_name() {
  if (this_lane == nullptr) return std::nullopt;
  return lane_name_prefix() + std::to_string(this_index) + "/" + std::to_string(named.fetch_add(1));
}

std::optional<boost::asio::any_io_executor> lane_of_socket_name(std::string_view name) {
  if (!started.load()) return std::nullopt;
  const std::string prefix = lane_name_prefix();
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  unsigned index = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
  auto& all = lanes();
  // The index must be in range and end at a slash: with 4 lanes, "1/7" gives lane 1, while "1",
  // "/7" and "9/7" give none.
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '/' || index >= all.size())
    return std::nullopt;
  return all[index]->io.get_executor();
}

}  // namespace plaxon::async

// Event loops of one thread each. A session or a connection is placed on
// one lane and stays there, so the hand-overs between its own tasks never
// wake another thread; only a hand-over between lanes (or from a foreign
// thread) does. Without lanes started, pick_lane gives its fallback (tests
// run everything on their own context).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"

namespace plaxon::async {

/// Starts `count` lanes, each an io_context run by a thread of its own
/// (threads inherit the caller's signal mask). Once per process; later
/// calls do nothing. A lane whose thread or reactor cannot start is not
/// made, nor any after it, nor one whose descriptors would leave fewer than
/// `reserve` free under the open-file limit: the Error says so, and the
/// lanes started serve (with none, pick_lane gives the caller's executor,
/// as when no lanes run).
Status start_lanes(unsigned count, std::size_t reserve = 0);

/// Runs `io` until it stops. A handler that could not get memory or a
/// thread (is_shortage) is logged and the loop runs on; any other
/// exception ends the process as before.
void run_serving(boost::asio::io_context& io);

/// Threads that serve one io_context (with run_serving), as asio's
/// thread_pool does, but a start that cannot get all its threads stops and
/// joins those it got and throws the shortage (thread_pool's own start
/// would wait on them for ever).
class ThreadPool {
 public:
  explicit ThreadPool(unsigned count);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::io_context& context() { return io_; }

 private:
  void stop_and_join();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

/// Whether lanes run: an executor that pick_lane gave is then one thread's.
bool lanes_running();

/// Holds every lane from running anything until the returned function is
/// called, once (nothing, when no lanes run): what is posted to a lane meanwhile
/// waits.
std::function<void()> hold_lanes();

/// The next lane's executor, round robin; `fallback` when no lanes run.
boost::asio::any_io_executor pick_lane(const boost::asio::any_io_executor& fallback);

/// The calling thread's lane when it runs on one (a session created by a
/// connection then shares its lane: its output reaches that connection
/// without waking another thread), else as pick_lane.
boost::asio::any_io_executor this_lane_or_next(const boost::asio::any_io_executor& fallback);

/// An abstract Unix socket name, unique in the process, that tells this
/// process's accept to serve the connection on the calling thread's lane
/// (a relay and the connection it feeds then share one thread); none off
/// a lane.
std::optional<std::string> lane_socket_name();

/// The lane that a peer's socket name from lane_socket_name asks for, when
/// the name is one of this process's.
std::optional<boost::asio::any_io_executor> lane_of_socket_name(std::string_view name);

}  // namespace plaxon::async

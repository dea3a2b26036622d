/*
 * Drives one command coroutine to its end in two steps: the calling thread polls it up to its
 * first wait, and worker threads are started only if it is still unfinished and has not asked for
 * one thread. Completion stores the outcome and stops the context, and client_main turns that
 * outcome into the exit status.
 */
#include "client/entry.hpp"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/processors.hpp"
#include "base/thread_start.hpp"
#include "client/dispatch.hpp"
#include "client/reporting.hpp"
#include "client/self_path.hpp"

namespace plaxon::client {
namespace {

std::atomic<bool> one_thread{false};

}  // namespace

void run_on_one_thread() { one_thread.store(true); }

unsigned runtime_workers() { return processors(); }

std::optional<Exit> run_to_end(boost::asio::awaitable<Exit> command, unsigned workers) {
  boost::asio::io_context io;
  std::optional<Exit> outcome;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(command), [&](std::exception_ptr ex, Exit status) {
    if (ex)
      outcome = Exit(fail("the command ended with an unexpected exception"));
    else
      outcome = std::move(status);
    io.stop();
  });
  // A command that finishes at once (--version, help) needs no workers.
  io.poll();
  std::vector<std::thread> threads;
  if (!io.stopped() && !one_thread.load()) {
    threads.reserve(workers);
    // Starts at 1 because the calling thread is a worker too: workers = 4 starts three threads, 1
    // starts none.
    for (unsigned i = 1; i < workers; ++i) {
      auto thread = start_thread([&io] { io.run(); });
      if (!thread) break;  // no thread to spare: the command runs on those that started
      threads.push_back(std::move(*thread));
    }
  }
  io.run();
  // The threads use io by reference, so they must end before it is destroyed.
  for (auto& t : threads) t.join();
  return outcome;
}

int client_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  remember_argv0(args.empty() ? std::string() : args.front());
  auto outcome = run_to_end(run_command(std::move(args)), runtime_workers());
  if (outcome && !*outcome) {
    // Flushed first so that what the command printed comes before the error when both streams go
    // to one place.
    std::fflush(stdout);
    fmt::print(stderr, "{}", render_entry_error(outcome->error()));
    return 1;
  }
  return outcome ? **outcome : 0;
}

}  // namespace plaxon::client

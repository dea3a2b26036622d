// The supervisor's task. Its waits end on the doorbell, rung by a stop
// request, the child's exit and the report reader's end, or at the next
// look at the configuration on disk (every `config_poll`), whichever comes
// first: an idle supervisor wakes only for that look.
#include "tailnet_supervisor/supervisor.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/doorbell.hpp"
#include "async/task_end.hpp"
#include "base/thread_start.hpp"
#include "log/log.hpp"
#include "paths/paths.hpp"
#include "proc/exit_watch.hpp"
#include "remote_relay/token_watch.hpp"
#include "tailnet/files.hpp"
#include "tailnet_supervisor/forward_socket.hpp"
#include "tailnet_supervisor/helper_process.hpp"
#include "tailnet_supervisor/report_reader.hpp"

namespace plaxon::tailnet_supervisor {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tailnet::TailnetConfig;

// The state shared by the supervisor's task and the code that starts and stops it. Each flag is
// set before its bell is rung, and the waiting side tests the flag after waking, so a ring means
// only "look again". The flags are atomic because they can be set and read on different threads.
class Supervisor {
 public:
  Supervisor(const asio::any_io_executor& executor, fs::path daemon_socket, SupervisorTiming timing)
      : executor(executor), daemon_socket(std::move(daemon_socket)), timing(timing) {}

  asio::any_io_executor executor;
  // Rung when something the loop waits for may have happened; only the
  // loop waits on it.
  std::shared_ptr<async::Doorbell> bell = std::make_shared<async::Doorbell>(executor);
  // Rung when the task has finished; only stop_supervisor waits on it.
  std::shared_ptr<async::Doorbell> finished_bell = std::make_shared<async::Doorbell>(executor);
  fs::path daemon_socket;
  SupervisorTiming timing;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> finished{false};
};

namespace {

// Carries the exit result from the exit watch's callback to the loop. It stays empty while the
// child runs, and the mutex guards it because the two may be on different threads.
struct ChildExit {
  std::mutex mutex;
  std::optional<Result<proc::ExitStatus>> result;
  bool exited() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
};

// Why wait_for() returned. "elapsed" needs a deadline and "exited" needs a child, so a caller that
// passes neither gets only the other two.
enum class Wake { shutdown, changed, elapsed, exited };

// Waits for a ring of `bell`, or until `until` when one is given.
asio::awaitable<void> wait_ring(const std::shared_ptr<async::Doorbell>& bell, std::optional<Clock::time_point> until) {
  if (!until) {
    co_await bell->wait();
    co_return;
  }
  asio::steady_timer timer(bell->executor(), *until);
  // The timer rings the same bell, so one wait covers both causes. A cancelled timer reports an
  // error and does not ring, but one that had already expired may still ring later. Callers
  // therefore test their condition in a loop instead of relying on the reason for a ring.
  timer.async_wait([bell](boost::system::error_code ec) {
    if (!ec) bell->ring();
  });
  co_await bell->wait();
  timer.cancel();
}

// Waits for the first of: shutdown, a configuration that differs from
// `current` (or cannot be read), `deadline`, the child's exit.
asio::awaitable<Wake> wait_for(Supervisor& s, const TailnetConfig& current, std::optional<Clock::time_point> deadline,
                               const std::shared_ptr<ChildExit>& child = nullptr) {
  // The first look at the file comes one config_poll after the call, not at once.
  auto next_check = Clock::now() + s.timing.config_poll;
  for (;;) {
    // The order decides when several things have happened: shutdown wins over the child's exit,
    // and the exit over the deadline and a changed configuration.
    if (s.shutdown) co_return Wake::shutdown;
    if (child && child->exited()) co_return Wake::exited;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) co_return Wake::elapsed;
    if (now >= next_check) {
      auto loaded = tailnet::load_tailnet_config();
      // A read error counts as a change, so that run() loads the file again and reports the
      // failure in the status.
      if (!loaded || *loaded != current) co_return Wake::changed;
      next_check = now + s.timing.config_poll;
    }
    // Sleeps until the nearer of the two times: with a deadline in 2 s and the next look in 5 s,
    // it wakes after 2 s unless the bell rings first.
    co_await wait_ring(s.bell, deadline ? std::min(*deadline, next_check) : next_check);
  }
}

// Closes the helper's input, waits up to the grace, then kills it.
asio::awaitable<void> stop_helper(Supervisor& s, RunningHelper& helper, const std::shared_ptr<ChildExit>& child) {
  // Closing our end of the pipe gives the helper an end of input, which is its request to stop.
  helper.stdin_write.reset();
  const auto deadline = Clock::now() + s.timing.stop_grace;
  while (!child->exited() && Clock::now() < deadline) co_await wait_ring(s.bell, deadline);
  if (child->exited()) co_return;
  // The wait after the kill has no limit. This returns only when the exit is recorded, so the
  // caller does not go on to another helper while this one still runs.
  kill_helper(helper.signal_fd);
  while (!child->exited()) co_await wait_ring(s.bell, std::nullopt);
}

// Three nested levels: run() loads the configuration on each pass, run_enabled() keeps the forward
// socket for as long as that configuration holds, and run_helper_once() covers one life of the
// helper. Leaving the inner levels leads back to run(), which tests for shutdown and reads the
// file afresh.
class Loop {
 public:
  Loop(Supervisor& s, std::shared_ptr<remote_relay::ConnectionGate> gate) : s_(s), gate_(std::move(gate)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (s_.shutdown) co_return;
      TailnetConfig config;
      auto loaded = tailnet::load_tailnet_config();
      // After a failed load the configuration keeps its default, which is disabled, so the branch
      // below waits without starting a helper.
      if (!loaded)
        tailnet::write_tailnet_status(tailnet::tailnet_error_status(loaded.error().to_string()));
      else
        config = *loaded;
      if (!config.enabled) {
        // Written only after a successful load; otherwise "off" would replace the error status
        // just written.
        if (loaded) tailnet::write_tailnet_status(tailnet::new_tailnet_status("off"));
        if (co_await wait_for(s_, config, std::nullopt) == Wake::shutdown) co_return;
        continue;
      }
      co_await run_enabled(config);
    }
  }

 private:
  void error_status(const TailnetConfig& config, std::string message) {
    tailnet::set_tailnet_status(config, tailnet::tailnet_error_status(std::move(message)));
  }

  asio::awaitable<void> run_enabled(const TailnetConfig& config) {
    auto helper = locate_helper();
    if (!helper) {
      error_status(config, helper.error().to_string());
      // There is no timed retry here. The result can be ignored because run() tests for shutdown
      // and loads the configuration again.
      co_await wait_for(s_, config, std::nullopt);
      co_return;
    }
    const auto forward_path = tailnet::forward_socket_path();
    // Set up before the helper starts, since the helper is given this path to connect to. It stays
    // in place across helper restarts.
    auto forward = set_up_forward_socket(s_.executor, forward_path, gate_, s_.daemon_socket, s_.timing.relay);
    if (!forward) {
      error_status(config, forward.error().to_string());
      co_await wait_for(s_, config, std::nullopt);
      co_return;
    }
    backoff_ = s_.timing.first_backoff;
    while (co_await run_helper_once(config, *helper, forward_path)) {}
    tear_down_forward_socket(*forward);
  }

  // One start of the helper and what follows it; true to start it again.
  asio::awaitable<bool> run_helper_once(const TailnetConfig& config, const fs::path& helper, const fs::path& forward) {
    tailnet::set_tailnet_status(config, tailnet::new_tailnet_status("starting"));
    auto running = start(config, helper, forward);
    if (!running) {
      error_status(config, running.error().to_string());
      co_return co_await back_off(config);
    }
    auto status = tailnet::new_tailnet_status("starting");
    const pid_t pid = running->child.pid;
    // With this pid on file, reap_previous_helper() can find the child after a handoff.
    status.helper_pid = static_cast<std::uint32_t>(pid);
    tailnet::set_tailnet_status(config, status);
    auto reader = std::make_shared<ReaderState>();
    // Captures the bell alone. Capturing the reader state would make it own itself through its
    // callback, and it would never be freed.
    reader->finished = [bell = s_.bell] { bell->ring(); };
    asio::co_spawn(s_.executor, read_helper_reports(running->stdout_read, config, pid, reader),
                   async::LogShortage{"the tailnet helper's report reader"});
    const auto started = Clock::now();
    auto child = std::make_shared<ChildExit>();
    // Only the child moves into the exit watch. The signal descriptor and the input pipe stay in
    // the RunningHelper, where stop_helper() needs them.
    proc::async_wait_exit(s_.executor, std::move(running->child),
                          [child, bell = s_.bell](Result<proc::ExitStatus> result) {
                            {
                              // The inner scope releases the mutex before the ring, so a woken
                              // loop is not held up when it calls exited().
                              std::lock_guard lock(child->mutex);
                              child->result = std::move(result);
                            }
                            bell->ring();
                          });

    if (co_await wait_for(s_, config, std::nullopt, child) != Wake::exited) {
      // Set before stopping, so that reports the helper sends on its way out are not written over
      // the status of what comes next.
      reader->abandoned = true;
      co_await stop_helper(s_, *running, child);
      co_return false;
    }
    while (!reader->done) co_await wait_ring(s_.bell, std::nullopt);
    std::string message;
    {
      std::lock_guard lock(child->mutex);
      message = *child->result
                    ? fmt::format("{} stopped ({})", tailnet::kHelperName, describe_exit(**child->result))
                    : fmt::format("{} stopped: {}", tailnet::kHelperName, child->result->error().to_string());
    }
    log::print("plaxond: tailscale: {}\n", message);
    // The reader has finished by now, so the helper's last report is already in the file. Its own
    // error text, if it left one, says more than the exit status and takes its place in the
    // status; the log keeps the exit line.
    if (auto last = tailnet::load_tailnet_status(); last && last->state == "error" && last->message)
      message = *last->message;
    error_status(config, message);
    // A helper that ran for more than a minute starts again from the first back-off. One that
    // stopped after 30 s keeps the delay already grown by doubling.
    if (Clock::now() - started > std::chrono::seconds(60)) backoff_ = s_.timing.first_backoff;
    co_return co_await back_off(config);
  }

  // The key file is looked up at each start. Once consume_auth_key() has deleted it, a restart
  // goes without the key option.
  Result<RunningHelper> start(const TailnetConfig& config, const fs::path& helper, const fs::path& forward) {
    PLAXON_TRY_ASSIGN(const auto state, paths::state_dir());
    std::optional<fs::path> key;
    if (auto path = tailnet::auth_key_path()) {
      std::error_code ec;
      if (fs::is_regular_file(*path, ec)) key = *path;
    }
    return start_helper(helper, helper_arguments(helper, state / "tailscale", config, forward, key));
  }

  // True when the back-off elapsed with nothing changed (run again).
  asio::awaitable<bool> back_off(const TailnetConfig& config) {
    const auto wake = co_await wait_for(s_, config, Clock::now() + backoff_);
    // Returning false ends run_enabled(), so a changed configuration is loaded before the next
    // start. The second test catches a stop request that came after the wake reason was settled.
    if (wake != Wake::elapsed || s_.shutdown) co_return false;
    // Doubled after the wait, for the next failure: a first back-off of 2 s with a maximum of 10 s
    // gives waits of 2, 4, 8, 10 and 10 s.
    backoff_ = std::min(backoff_ * 2, s_.timing.max_backoff);
    co_return true;
  }

  // A plain reference is enough, because supervise() holds the shared pointer in its frame for as
  // long as the Loop beside it exists.
  Supervisor& s_;
  std::shared_ptr<remote_relay::ConnectionGate> gate_;
  // run_enabled() replaces this value with first_backoff before any wait uses it.
  std::chrono::milliseconds backoff_{2000};
};

// The whole life of the supervisor. The earlier helper must be reaped before the loop starts,
// because the loop's first status write would erase the pid by which it is found. The socket and
// status files are removed after the loop has ended, and only then is the task reported as
// finished.
asio::awaitable<void> supervise(std::shared_ptr<Supervisor> s) {
  auto gate = std::make_shared<remote_relay::ConnectionGate>();
  auto watch = remote_relay::watch_file_changes(s->executor, gate);
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  // Reaping sleeps and blocks, so it gets its own thread instead of holding up the executor. The
  // flag and the bell are shared pointers because the detached thread may outlive this coroutine's
  // frame.
  const Status started = start_detached([reaped, bell = s->bell] {
    reap_previous_helper();
    *reaped = true;
    bell->ring();
  });
  if (!started) {
    reap_previous_helper();  // no thread to spare: reaped here, holding up this loop
    *reaped = true;
  }
  while (!*reaped) co_await wait_ring(s->bell, std::nullopt);

  Loop loop(*s, gate);
  co_await loop.run();

  ::unlink(tailnet::forward_socket_path().c_str());
  ::unlink(tailnet::tailnet_status_path().c_str());
  remote_relay::stop_watch(watch);
  // Set before the ring and after the files are gone, so a caller of stop_supervisor() that sees
  // it knows the clean-up has run.
  s->finished = true;
  s->finished_bell->ring();
}

}  // namespace

std::shared_ptr<Supervisor> start_supervisor(const asio::any_io_executor& executor, fs::path daemon_socket,
                                             SupervisorTiming timing) {
  auto s = std::make_shared<Supervisor>(executor, std::move(daemon_socket), timing);
  // The coroutine keeps its own reference, so the task goes on even if the caller drops the
  // returned pointer.
  asio::co_spawn(executor, supervise(s), async::LogShortage{"the tailnet supervisor"});
  return s;
}

void request_stop(const std::shared_ptr<Supervisor>& s) {
  if (!s) return;
  // The flag comes before the ring, so that the woken loop finds it set.
  s->shutdown = true;
  s->bell->ring();
}

// Asks for the stop and waits at most `limit`. A null supervisor is accepted. When time runs out
// only the waiting ends: the task holds its own reference and carries on with its clean-up.
asio::awaitable<void> stop_supervisor(std::shared_ptr<Supervisor> s, std::chrono::milliseconds limit) {
  if (!s) co_return;
  request_stop(s);
  const auto deadline = Clock::now() + limit;
  while (!s->finished && Clock::now() < deadline) co_await wait_ring(s->finished_bell, deadline);
  if (!s->finished) log::print("plaxond: tailscale: the helper did not stop in time\n");  // left to itself
}

}  // namespace plaxon::tailnet_supervisor

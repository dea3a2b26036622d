// `server stop`: the daemon is identified by the peer credential of its
// socket, asked what it holds (unless forced), sent SIGTERM, and watched
// until the socket no longer answers as that process.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/hello.hpp"
#include "client/reporting.hpp"
#include "client/server_records.hpp"
#include "client/server_verbs.hpp"
#include "client/within.hpp"
#include "lifecycle/status_report.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the whole wait after SIGTERM, not one probe, and is quoted in the error when it runs out.
constexpr std::chrono::seconds kGoneLimit{15};

// The three errors that show no daemon is there: no file, a socket file without a listener, or a
// path that is not a socket. Others, such as permission denied, leave open that one is running.
bool nobody_listens(const Error& error) {
  const auto code = error.code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused ||
         code == std::errc::not_a_socket;
}

// Each session's foreground is probed for this answer: a command started a
// moment ago counts, though the periodic probe has not seen it yet.
asio::awaitable<Result<std::vector<protocol::SessionInfo>>> hello_and_list(DaemonStream& stream) {
  (void)co_await hello_exchange(stream, {});
  // The hello's result is discarded, so the list request alone decides success or failure.
  co_return co_await request_list(stream, true);
}

std::string refusal(std::size_t busy) {
  const std::string who = busy == 1 ? "1 session is" : fmt::format("{} sessions are", busy);
  return fmt::format("{} still working on this machine; wait, or pass --force", who);
}

// Status 0 when stopped, 3 when refused.
int print_outcome(const StopOutcome& outcome, bool json) {
  if (json) {
    fmt::print("{}", stop_outcome_json(outcome));
  } else {
    fmt::print("{}\n", outcome.message);
    for (const auto& s : outcome.busy) fmt::print("  • {} — {}\n", s.name, s.command);
  }
  // A script can tell a refusal (3) from a real error, which run_server_stop returns as an error
  // and not as a status.
  return outcome.stopped ? 0 : 3;
}

// `serving` is also the answer in doubt; `gone` needs positive evidence.
enum class Probe { gone, serving };

// One attempt to reach the socket, at most `limit` long.
asio::awaitable<Probe> probe_once(const std::filesystem::path& socket, int pid, std::chrono::milliseconds limit) {
  // Two layers of result: the outer is empty on a time-out, the inner holds the connect error. A
  // slow daemon may still be shutting down, so a time-out counts as serving.
  auto attempt = co_await within(limit, connect_socket(socket));
  if (!attempt) co_return Probe::serving;
  if (!*attempt) co_return nobody_listens(attempt->error()) ? Probe::gone : Probe::serving;
  const auto now_pid = daemon_peer_pid(**attempt);
  // A different pid on the socket means the old process has given it up, for example to a
  // restarted daemon. An unreadable pid proves nothing and counts as serving.
  co_return now_pid&&* now_pid != pid ? Probe::gone : Probe::serving;
}

asio::awaitable<bool> wait_gone(const std::filesystem::path& socket, int pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + kGoneLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return false;
    // A probe gets one second or the time left, whichever is less: with 400 ms to the deadline it
    // may take 400 ms.
    if (co_await probe_once(socket, pid, std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1))) ==
        Probe::gone)
      co_return true;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The pause is at most 100 ms. A probe can use up the remaining time and make `rest` negative;
    // the clamp turns that into 0, and the check at the top of the loop then ends the wait.
    timer.expires_after(
        std::clamp<std::chrono::milliseconds>(rest, std::chrono::milliseconds(0), std::chrono::milliseconds(100)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Exit> run_server_stop(const ServerStop& args) {
  auto socket = daemon_socket_path();
  if (!socket) co_return Exit(std::unexpected(std::move(socket.error())));
  auto connected = co_await within(kServerLimit, connect_socket(*socket));
  if (!connected) co_return Exit(fail("the daemon at {} did not accept a connection within 5s", socket->string()));
  if (!*connected) {
    if (!nobody_listens(connected->error()))
      co_return Exit(
          fail(std::move(connected->error()).context(fmt::format("reaching the daemon at {}", socket->string()))));
    // No daemon counts as stopped, with status 0, so repeating the command succeeds.
    co_return print_outcome(StopOutcome{true, {}, "no daemon is running"}, args.json);
  }
  DaemonStream stream = std::move(**connected);
  // The pid is read from the open connection, so the signal goes to the process behind this socket
  // and not to one found by name.
  const auto pid = daemon_peer_pid(stream);
  if (!pid)
    co_return Exit(fail("could not identify the process behind {}; not stopping one by guess", socket->string()));

  // With `force` the daemon is not asked anything, so one that accepts connections but no longer
  // answers requests can still be stopped.
  if (!args.force) {
    auto listed = co_await within(kServerLimit, hello_and_list(stream));
    if (!listed) co_return Exit(fail("the daemon did not answer in time"));
    // Without a list there is no telling whether work would be lost, so an error here ends the
    // command before any signal is sent.
    if (!*listed)
      co_return Exit(
          fail(std::move(listed->error()).context("asking the daemon what it holds — not stopping it blind")));
    StopOutcome outcome;
    for (const auto& info : **listed)
      if (auto s = lifecycle::summarize_session(info); session_is_busy(s)) outcome.busy.push_back(std::move(s));
    if (!outcome.busy.empty()) {
      outcome.message = refusal(outcome.busy.size());
      co_return print_outcome(outcome, args.json);
    }
  }
  // The connection has served its purpose; wait_gone opens a new one for each probe.
  stream.close();
  if (::kill(*pid, SIGTERM) != 0) co_return Exit(fail("sending SIGTERM to pid {}: {}", *pid, std::strerror(errno)));
  // A delivered signal is only a request. Success is reported once the socket stops answering as
  // this pid.
  if (!co_await wait_gone(*socket, *pid))
    co_return Exit(
        fail("pid {} was asked to stop and is still serving {} after {}s; its log says what it is waiting on", *pid,
             socket->string(), kGoneLimit.count()));
  co_return print_outcome(StopOutcome{true, {}, fmt::format("stopped pid {}", *pid)}, args.json);
}

}  // namespace plaxon::client

/*
 * Answers requests to probe for agents and to install them. Each handler moves the request into a
 * job, run_blocking runs that job on its own thread, and the handler's coroutine awaits the reply
 * from a channel and sends it on the connection. The connection is touched only by the coroutine,
 * not by the thread.
 */
#include "daemon/agent_requests.hpp"

#include <exception>
#include <functional>

#include <boost/asio/this_coro.hpp>

#include "agent/install/install_task.hpp"
#include "base/thread_start.hpp"
#include "daemon/dispatcher.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;

namespace {

/// Runs `work` on a thread of its own and awaits its reply; a failure of
/// the work itself becomes an "internal" error reply.
asio::awaitable<Control> run_blocking(std::function<Control()> work, std::optional<std::uint64_t> seq) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = async::make_channel<Control>(executor);
  auto started = start_detached([work = std::move(work), tx = tx, seq] {
    try {
      tx.send(work());
    } catch (const std::exception& e) {
      // Caught here because an exception that left the thread's function would end the whole
      // process.
      tx.send(protocol::make_error_reply(seq, protocol::ErrorCode::internal, e.what(), false));
    }
  });
  // A thread that did not start reports through the same channel, so a single receive covers both
  // cases.
  if (!started)
    tx.send(protocol::make_error_reply(seq, protocol::ErrorCode::internal, started.error().to_string(), false));
  // Drops this side's sender. Then only the thread's copy is left, and the receive can end without
  // a value if that goes away unanswered.
  tx.reset();
  auto reply = co_await rx.receive();
  if (!reply)
    co_return protocol::make_error_reply(seq, protocol::ErrorCode::internal, "the agent task did not answer", false);
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<void> on_probe_agents(Connection& c, ctl::ProbeAgents request) {
  // Copied out first, since the error replies and the final send need it after parts of the
  // request have been moved away.
  const auto seq = request.seq;
  agent::ProbeRequest probe{std::move(request.agents), {request.commands.begin(), request.commands.end()}};
  auto running = run_blocking(
      [probe = std::move(probe), seq] {
        ctl::AgentsProbed reply;
        reply.agents = agent::probe_agents_task(probe);
        reply.re = seq;
        return Control(std::move(reply));
      },
      seq);
  send_control_reply(c, seq, co_await std::move(running));
}

asio::awaitable<void> on_install_agents(Connection& c, ctl::InstallAgents request) {
  const auto seq = request.seq;
  agent::InstallRequest install{std::move(request.agents),
                                {request.commands.begin(), request.commands.end()},
                                request.reporter,
                                request.hooks,
                                request.skills};
  auto running = run_blocking(
      [install = std::move(install), seq] {
        // Both calls run on the job's thread, so a slow install does not hold up the coroutine's
        // executor.
        auto outcome = agent::install_agents_task(install, agent::hook_client_command());
        ctl::AgentsInstalled reply;
        reply.results = std::move(outcome.results);
        reply.present = std::move(outcome.present);
        reply.re = seq;
        return Control(std::move(reply));
      },
      seq);
  send_control_reply(c, seq, co_await std::move(running));
}

}  // namespace plaxon::daemon

// The probe runs on a thread of its own (it blocks up to 5 s); the
// connection reads no frames meanwhile. The busy check and the marking are
// one step under the registry lock, so two requests cannot both proceed.
#include "daemon/handoff_request.hpp"
#include "async/task_end.hpp"

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/thread_start.hpp"
#include "daemon/cli.hpp"
#include "daemon/dispatcher.hpp"
#include "handoff/probe.hpp"
#include "log/log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

constexpr const char* kHandoffUnderWay = "a handoff is already under way";

asio::awaitable<void> signal_at(std::shared_ptr<asio::steady_timer> timer, async::Sender<bool> done) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) done.send(false);
}

}  // namespace

asio::awaitable<void> on_handoff(Connection& c, ctl::Handoff request) {
  auto executor = co_await asio::this_coro::executor;
  const auto seq = request.seq;
  // Told at once, before a probe that would outlast this image.
  if (c.daemon.services.registry->handoff_under_way()) {
    send_control_reply(c, seq, protocol::make_error_reply(seq, ErrorCode::busy, kHandoffUnderWay, true));
    co_return;
  }

  auto [probe_tx, probe_rx] = async::make_channel<Result<std::string>>(executor);
  // No thread for the probe: the request is refused below, saying so.
  const Status started = start_detached([binary = request.binary, tx = probe_tx] {
    tx.send(handoff::probe_handoff_contract(binary, handoff::probe_line(kHandoffContract)));
  });
  probe_tx.reset();
  auto probed = co_await probe_rx.receive();
  if (!probed || !*probed) {
    const std::string why = probed    ? probed->error().to_string()
                            : started ? std::string("the probe did not run")
                                      : started.error().context("the probe did not run").to_string();
    send_control_reply(
        c, seq,
        protocol::make_error_reply(seq, ErrorCode::denied,
                                   fmt::format("{} cannot be handed off to: {}", request.binary, why), false));
    co_return;
  }
  if (!c.daemon.services.registry->begin_handoff()) {
    send_control_reply(c, seq, protocol::make_error_reply(seq, ErrorCode::busy, kHandoffUnderWay, true));
    co_return;
  }
  // The daemon is marked as handing off from here: whatever ends this
  // request before the handoff is queued (a shortage) lifts the mark, or no
  // handoff could begin again.
  bool queued = false;
  try {
    send_control_reply(c, seq, Control(ctl::Ok{seq}));

    auto [done_tx, done_rx] = async::make_channel<bool>(executor);
    auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(kHandoffFlushSeconds));
    // A timer task that failed (no memory for its wait) reaches the limit
    // at once: the wait it bounds does not go on without one.
    asio::co_spawn(executor, signal_at(timer, done_tx), [done_tx](const std::exception_ptr& fault) {
      if (!fault) return;
      async::LogShortage{"a handoff's timer"}(fault);
      done_tx.send(false);
    });
    c.queue.send(FlushMarker{done_tx});
    done_tx.reset();
    auto flushed = co_await done_rx.receive();
    timer->cancel();
    if (!flushed || !*flushed)
      log::print("plaxond: the handoff reply could not be flushed in {}s; going ahead without it\n",
                 kHandoffFlushSeconds);
    queued = c.daemon.handoff_requests.send(std::move(**probed));
  } catch (...) {
    c.daemon.services.registry->end_handoff();
    throw;
  }
  if (!queued) c.daemon.services.registry->end_handoff();
}

}  // namespace plaxon::daemon

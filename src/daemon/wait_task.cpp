/*
 * Answers a wait request by watching one session until an awaited status, its exit or the
 * deadline. wait_for_status() first settles what can be answered at once: a session that is gone,
 * or one whose status already matches. Otherwise it funnels events, the alarm, the connection's
 * end and memory shortages into a single channel of Wake items and loops on that. Each way out of
 * the loop sends at most one reply, then the cleanup at the end stops the helper tasks.
 */
#include "daemon/wait_task.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <string_view>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "daemon/dispatcher.hpp"
#include "protocol/event.hpp"
#include "session/mailbox.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

bool awaited(const std::vector<std::string>& until, std::string_view word) {
  return std::find(until.begin(), until.end(), word) != until.end();
}

Control result(const std::string& session, std::string status, bool timed_out, std::optional<std::int32_t> exit_status,
               std::optional<std::uint64_t> seq) {
  ctl::WaitResult reply;
  reply.session = session;
  reply.status = std::move(status);
  reply.timed_out = timed_out;
  reply.exit_status = exit_status;
  reply.re = seq;
  return Control(std::move(reply));
}

struct Deadline {};
struct ConnectionEnded {};
struct ShortageMet {
  std::exception_ptr fault;
};
using Wake = std::variant<session::EventBroadcast::Receiver::Item, Deadline, ConnectionEnded, ShortageMet>;

// The end of the wait's alarm or event bridge: one that died for want of
// memory ends the wait, refused in its words, where the wait would have
// gone on without its deadline or its events.
struct WakeOnShortage {
  // A copy of the wait's sender, so the helper task's completion handler can still reach the loop
  // after the task itself is gone.
  async::Sender<Wake> wake;
  std::string_view what;
  void operator()(const std::exception_ptr& fault) const {
    // A helper that ended normally or by another kind of fault needs no word here.
    if (!is_shortage(fault)) return;
    try {
      // The fault is logged when the wait is no longer listening, or when memory runs out again
      // while sending this notice.
      if (wake.send(ShortageMet{fault})) return;
    } catch (const std::bad_alloc&) {}
    async::log_dropped(what, fault);
  }
};

// Moves the broadcast's items into the wait's own channel, so a deadline can
// wake the same receiver.
asio::awaitable<void> bridge_events(session::EventBroadcast::Receiver events, async::Sender<Wake> wake) {
  for (;;) {
    auto item = co_await events.receive();
    const bool closed = std::holds_alternative<async::Closed>(item);
    // The closed item is forwarded before the bridge ends, because the loop answers it with an
    // error. A failed send means that the wait is over.
    if (!wake.send(Wake(std::move(item))) || closed) co_return;
  }
}

asio::awaitable<void> deadline_alarm(std::shared_ptr<asio::steady_timer> timer, async::Sender<Wake> wake) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Cancelling the timer completes the wait with an error, so a wait that was already answered
  // gets no Deadline.
  if (!ec) wake.send(Deadline{});
}

// The newest tombstone of an ended session named by id, else by name.
std::optional<protocol::Tombstone> ended_session(const DaemonContext& daemon, const std::string& target) {
  if (!daemon.services.tombstones) return std::nullopt;
  const auto tombstones = daemon.services.tombstones->list_tombstones();
  std::optional<protocol::Tombstone> by_name;
  for (const auto& t : tombstones) {
    // An id match wins at once, even over a name match found earlier in the list.
    if (t.id == target) return t;
    // Names can be reused, so the latest end is kept: of two sessions with this name that ended at
    // 50 and 80, the one at 80 is returned. On a tie the later in the list wins.
    if (t.name == target && (!by_name || t.ended_unix >= by_name->ended_unix)) by_name = t;
  }
  return by_name;
}

}  // namespace

asio::awaitable<void> wait_for_status(std::string target, std::vector<std::string> until, std::uint64_t timeout_ms,
                                      std::optional<std::uint64_t> seq, OutboundSender queue, DaemonContext daemon,
                                      std::shared_ptr<EndSignal> ending) {
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the session is looked up and asked, so a status change that happens between
  // the answer and the loop is already waiting in the receiver.
  auto events = daemon.services.events->subscribe(executor);
  auto handle = daemon.services.registry->resolve_now(target);
  const bool exit_awaited = awaited(until, "exited");
  if (!handle) {
    if (const auto ended = ended_session(daemon, target); ended && exit_awaited)
      queue.send(result(ended->id, "exited", false, ended->exit_status, seq));
    else if (ended)
      queue.send(protocol::make_error_reply(seq, ErrorCode::already_exited, "session already exited", false));
    else
      queue.send(protocol::make_error_reply(seq, ErrorCode::no_such_session, fmt::format("no such session: {}", target),
                                            false));
    co_return;
  }
  // A session that cannot answer in time is waited for all the same: its
  // status events tell.
  auto asked = co_await session::request_session_info_within(*handle, session::kAnswerLimit);
  const auto& info = asked.info;
  // No info and not late means that the session is gone, though it was still registered a moment
  // ago.
  if (!info && !asked.late) {
    if (exit_awaited) {
      // Looked up by the resolved id, since the target may be a name that an older session also
      // had. Without a tombstone the reply carries no exit status.
      const auto ended = ended_session(daemon, handle->id);
      queue.send(result(handle->id, "exited", false, ended ? ended->exit_status : std::nullopt, seq));
    } else {
      queue.send(protocol::make_error_reply(seq, ErrorCode::already_exited, "session already exited", false));
    }
    co_return;
  }
  if (info && awaited(until, info->status)) {
    queue.send(result(handle->id, info->status, false, std::nullopt, seq));
    co_return;
  }

  // Limits past a century mean no deadline (the sum would overflow).
  constexpr std::uint64_t kNoDeadlineMs = 100ull * 365 * 24 * 3600 * 1000;
  auto [wake_tx, wake_rx] = async::make_channel<Wake>(executor);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // A limit of 0 expires at once, and the wait is then answered with the session's current status
  // as timed out.
  if (timeout_ms < kNoDeadlineMs) {
    timer->expires_after(std::chrono::milliseconds(timeout_ms));
    asio::co_spawn(executor, deadline_alarm(timer, wake_tx), WakeOnShortage{wake_tx, "a wait's alarm"});
  }
  asio::co_spawn(executor, bridge_events(std::move(events), wake_tx), WakeOnShortage{wake_tx, "a wait's event bridge"});
  const std::uint64_t watching = ending->watch([wake_tx] { wake_tx.send(ConnectionEnded{}); });
  // Drops the local sender, so the channel does not stay open on this coroutine's account; the
  // tasks and the callback hold copies.
  wake_tx.reset();
  for (;;) {
    auto wake = co_await wake_rx.receive();
    // The connection is ending or nobody is left to send, so no reply is queued.
    if (!wake || std::holds_alternative<ConnectionEnded>(*wake)) break;
    if (std::holds_alternative<Deadline>(*wake)) {
      // The status is asked for afresh, so a timed-out reply tells how the session stands now.
      // When the session is too slow to answer, its last known status is used instead.
      auto now = co_await session::request_session_info_within(*handle, session::kAnswerLimit);
      if (now.info)
        queue.send(result(handle->id, now.info->status, true, std::nullopt, seq));
      else if (now.late)
        queue.send(result(handle->id, session::known_session_info(*handle, daemon.services.tombstones.get()).status,
                          true, std::nullopt, seq));
      else
        queue.send(result(handle->id, "exited", !exit_awaited, std::nullopt, seq));
      break;
    }
    if (auto* shortage = std::get_if<ShortageMet>(&*wake)) {
      queue_shortage_refusal(queue, seq, ErrorCode::internal, shortage->fault);
      break;
    }
    // The first alternative of Wake is the item moved over by bridge_events().
    auto& item = std::get<0>(*wake);
    if (std::holds_alternative<async::Closed>(item)) {
      queue.send(protocol::make_error_reply(seq, ErrorCode::internal, "event stream closed", true));
      break;
    }
    auto* event = std::get_if<protocol::Event>(&item);
    // Items that are neither a close nor an event are skipped.
    if (!event) continue;
    if (auto* status = event->get_if<protocol::event::Status>();
        status && status->session == handle->id && awaited(until, status->status)) {
      queue.send(result(handle->id, status->status, false, std::nullopt, seq));
      break;
    }
    if (auto* exited = event->get_if<protocol::event::SessionExited>();
        exited && exited->session == handle->id && exit_awaited) {
      queue.send(result(handle->id, "exited", false, exited->status, seq));
      break;
    }
  }
  // Removes the callback from the connection's end signal, which outlives this wait. Cancelling
  // the timer ends the alarm, and closing the receiver makes the bridge stop at its next send.
  ending->forget(watching);
  timer->cancel();
  wake_rx.close();
}

}  // namespace plaxon::daemon

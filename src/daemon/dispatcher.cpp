// The control dispatcher: one row per request op (its capability, whether a
// retry is answered from the reply cache, its arm), and the arms of the
// session requests, the arrangement requests and the resource
// subscriptions; the workspace arms are workspace_requests.cpp.
// Requests of families this daemon does not serve yet are refused by their
// capability gate, since those capabilities are never granted.
#include "daemon/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "arrangement/requests.hpp"
#include "async/doorbell.hpp"
#include "async/race.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "base/variant_rows.hpp"
#include "daemon/agent_requests.hpp"
#include "daemon/create.hpp"
#include "daemon/handoff_request.hpp"
#include "daemon/input_reservations.hpp"
#include "daemon/wait_task.hpp"
#include "daemon/workspace_requests.hpp"
#include "log/log.hpp"
#include "pty/writer.hpp"
#include "subscriptions/subscription.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

// A send that cannot be written yet; it waits in its session's queue.
struct WaitingSend {
  session::SessionHandle handle;
  ctl::Send request;
  std::size_t offset = 0;
  /// Requests with the same seq that came while this one waited: each gets
  /// its answer, and nothing is written again.
  std::size_t retries = 0;
  /// A program that takes none of its input for this long gets a refusal.
  std::chrono::seconds stall_limit{};
  /// Its bytes not yet handed to the program's writer.
  InputReservations::Reservation counted;
};

// The sends that wait on one connection: a queue for each session, in the
// order they came.
class WaitingSends {
 public:
  using Queue = std::deque<WaitingSend>;

  /// The queue of session `id`, made empty when there is none.
  Queue& of(const std::string& id) { return queues_[id]; }
  /// The queue of session `id`; none when no send to it waits.
  Queue* find(const std::string& id) {
    auto it = queues_.find(id);
    return it == queues_.end() ? nullptr : &it->second;
  }
  void erase(const std::string& id) { queues_.erase(id); }
  /// The send with this seq, if one waits.
  WaitingSend* with_seq(std::uint64_t seq) {
    for (auto& [id, queue] : queues_)
      for (auto& send : queue)
        if (send.request.seq == seq) return &send;
    return nullptr;
  }

  /// A send of this connection queued `bytes` to the writer behind `room`.
  void note_queued(const std::string& id, const std::shared_ptr<pty::InputRoom>& room, std::size_t bytes) {
    if (!room) return;
    auto& q = queued_[id];
    q.room = room;
    q.bytes += bytes;
    q.mark = room->queued_total();
  }

  /// What the connection's sends still have waiting: in their queues, and
  /// at most what each writer has left of what they queued.
  std::size_t waiting_bytes() {
    std::size_t total = 0;
    for (const auto& [id, queue] : queues_)
      for (const auto& send : queue)
        total += send.request.data.size() - std::min(send.offset, send.request.data.size());
    for (auto it = queued_.begin(); it != queued_.end();) {
      auto room = it->second.room.lock();
      const std::uint64_t written = room ? room->written_total() : 0;
      const std::uint64_t left = room && !room->ended() && it->second.mark > written
                                     ? std::min(it->second.mark - written, it->second.bytes)
                                     : 0;
      if (left == 0) {
        it = queued_.erase(it);
        continue;
      }
      it->second.bytes = left;
      total += left;
      ++it;
    }
    return total;
  }

 private:
  struct Queued {
    std::weak_ptr<pty::InputRoom> room;
    std::uint64_t bytes = 0;  // queued there by this connection
    std::uint64_t mark = 0;   // the writer's queued_total() after the last of them
  };
  std::map<std::string, Queue, std::less<>> queues_;
  std::map<std::string, Queued, std::less<>> queued_;
};

namespace {

std::optional<std::uint64_t> seq_of(const Control& request) { return protocol::request_seq(request); }

Control error_reply(std::optional<std::uint64_t> re, ErrorCode code, std::string message, bool retryable = false) {
  return protocol::make_error_reply(re, code, std::move(message), retryable);
}

asio::awaitable<DispatchOutcome> on_create(Connection& c, ctl::Create request) {
  auto creating = create_and_place(c.daemon, std::move(request.spec), Placement::strict);
  auto created = co_await std::move(creating);
  if (!created) {
    send_control_reply(
        c, request.seq,
        error_reply(request.seq, created.error().code, created.error().message, created.error().retryable));
    co_return DispatchOutcome{};
  }
  ctl::Created reply;
  reply.id = created->id;
  reply.pane = created->pane;
  reply.re = request.seq;
  send_control_reply(c, request.seq, Control(std::move(reply)));
  co_return DispatchOutcome{};
}

// While sessions are being carried to a new daemon, a listing could miss
// those already carried: the answer is then a retryable refusal, never a
// partial roster. Refusals to retry are not cached: a retry with the same
// seq is carried out again.
constexpr std::string_view kListDuringHandoff =
    "sessions are being handed to a new daemon; the list would be incomplete — reconnect and "
    "ask again";

asio::awaitable<DispatchOutcome> on_list(Connection& c, ctl::List request) {
  const auto& registry = *c.daemon.services.registry;
  const std::uint64_t handoffs = registry.handoffs_begun();
  if (registry.handoff_under_way()) {
    c.queue_error(request.seq, ErrorCode::busy, std::string(kListDuringHandoff), true);
    co_return DispatchOutcome{};
  }
  ctl::Sessions reply;
  // Copied only when listed: a lookup by name copies one or two.
  std::vector<session::SessionHandle> handles = registry.list_if(
      [&](const session::SessionHandle& h) { return ctl::listed_by_prefixes(h.id, h.name, request.prefixes); });
  // A session that cannot answer in time is listed with what is known of it.
  auto asking = session::request_session_infos(std::move(handles), session::kAnswerLimit, request.fresh_foreground);
  const auto* roster = c.daemon.services.tombstones.get();
  reply.sessions = session::answered_or_known(co_await std::move(asking), registry, roster);
  if (const auto& tombstones = c.daemon.services.tombstones; tombstones && request.tombstones) {
    // The list shows no end that a crash could still take back.
    reply.tombstones = tombstones->list_tombstones();
    co_await tombstones->saved();
  }
  if (registry.handoff_under_way() || registry.handoffs_begun() != handoffs) {
    c.queue_error(request.seq, ErrorCode::busy, std::string(kListDuringHandoff), true);
    co_return DispatchOutcome{};
  }
  reply.re = request.seq;
  send_control_reply(c, request.seq, Control(std::move(reply)));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_kill(Connection& c, ctl::Kill request) {
  auto handle = c.daemon.services.registry->resolve_now(request.id);
  if (!handle) {
    send_control_reply(
        c, request.seq,
        error_reply(request.seq, ErrorCode::no_such_session, fmt::format("no such session: {}", request.id)));
    co_return DispatchOutcome{};
  }
  if (!session::send_session_command(*handle, session::command::Kill{protocol::EndReason::killed})) {
    send_control_reply(c, request.seq,
                       error_reply(request.seq, ErrorCode::busy,
                                   fmt::format("session {} is being handed to a new daemon; it was not killed — "
                                               "reconnect and ask again",
                                               request.id),
                                   true));
    co_return DispatchOutcome{};
  }
  send_control_reply(c, request.seq, Control(ctl::Ok{request.seq}));
  co_return DispatchOutcome{};
}

// Until the program's input backlog has room; false when it took none of its
// input for the stalled-peer limit.
asio::awaitable<bool> room_within_stall_limit(const std::shared_ptr<pty::InputRoom>& room, std::chrono::seconds limit) {
  auto bell = std::make_shared<async::Doorbell>(co_await asio::this_coro::executor);
  room->when_room([bell] { bell->ring(); });
  auto since = std::chrono::steady_clock::now();
  std::size_t backlog = room->backlog();
  while (!co_await async::race(std::chrono::milliseconds(500), bell->wait())) {
    const auto now = std::chrono::steady_clock::now();
    if (const std::size_t left = room->backlog(); left < backlog) since = now;  // it reads, slowly
    backlog = std::min(backlog, room->backlog());
    if (now - since >= limit) co_return false;
  }
  co_return true;
}

// Writes the send from `offset` on, a piece at a time, each once the
// program's input backlog has room; with `wait` false it stops where it
// would wait and answers none (`offset` then tells how far it got).
asio::awaitable<std::optional<InputDone>> write_send(WaitingSend& send, bool wait, WaitingSends& sends) {
  constexpr std::size_t kPiece = 1024 * 1024;
  const auto& handle = send.handle;
  auto& request = send.request;
  auto executor = co_await asio::this_coro::executor;
  const std::size_t total = request.data.size();
  // A refusal after some of the bytes went to the program is kept for a
  // retry with the same seq, which must not write them again.
  auto refused = [&](std::string message, bool retryable) {
    return InputDone{request.seq, error_reply(request.seq, ErrorCode::busy, std::move(message), retryable), !retryable,
                     send.retries + 1};
  };
  do {
    const std::size_t offset = send.offset;
    if (handle.input_room && handle.input_room->full()) {
      if (!wait) co_return std::nullopt;
      if (!co_await room_within_stall_limit(handle.input_room, send.stall_limit)) {
        const std::size_t waiting = std::min(handle.input_room->backlog(), offset);
        co_return refused(fmt::format("session {} took none of its input for {} s: {} of {} bytes were written to it "
                                      "and {} more wait in its input queue; the rest was not delivered",
                                      request.id, send.stall_limit.count(), offset - waiting, total, waiting),
                          false);
      }
    }
    const std::size_t size = std::min(kPiece, total - offset);
    std::vector<std::uint8_t> piece;
    if (offset == 0 && size == total)
      piece = std::move(request.data);
    else
      piece.assign(request.data.begin() + static_cast<std::ptrdiff_t>(offset),
                   request.data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    auto [queued_tx, queued_rx] = async::OneShot<bool>::make(executor);
    auto ticket = std::make_shared<session::Ticket>();
    std::optional<bool> queued;
    // Applied on this thread while the session serves: no hand-over to its lane and back.
    if (session::apply_session_command(handle,
                                       session::command::Send{std::move(piece), std::move(queued_tx), ticket})) {
      auto answering = session::answer_within(queued_rx, *ticket, session::kAnswerLimit);
      auto answer = co_await std::move(answering);
      if (answer.late) {
        // The piece is dropped when the session comes to it.
        const auto limit = session::kAnswerLimit.count() / 1000;
        co_return refused(offset == 0 ? fmt::format("session {} did not take the write within {} s; it was not "
                                                    "delivered — send it again",
                                                    request.id, limit)
                                      : fmt::format("session {} did not take its input within {} s: {} of {} bytes "
                                                    "were delivered; the rest was not",
                                                    request.id, limit, offset, total),
                          offset == 0);
      }
      queued = answer.value;
    }
    if (!queued || !*queued) {
      // Carried to a new daemon, or ended: a retry is safe only when
      // nothing went to the program yet.
      co_return refused(offset == 0 ? fmt::format("session {} is being handed to a new daemon; the write was not "
                                                  "delivered — reconnect and send it again",
                                                  request.id)
                                    : fmt::format("session {} stopped taking input: {} of {} bytes were delivered; "
                                                  "the rest was not",
                                                  request.id, offset, total),
                        offset == 0);
    }
    send.offset += size;
    send.counted.handed(size);
    sends.note_queued(handle.id, handle.input_room, size);
  } while (send.offset < total);
  co_return InputDone{request.seq, Control(ctl::Ok{request.seq}), true, send.retries + 1};
}

// The sends to one session that wait, in order; the task ends (and the
// queue leaves the connection's) once none is left. Its answers go through
// the inbox, so the connection reads other requests meanwhile; written on
// after the connection ended, they were given to the session.
asio::awaitable<void> run_send_queue(std::shared_ptr<WaitingSends> sends, std::string id,
                                     async::Sender<InboxItem> inbox) {
  // A shortage is waited out: the send it met stays first in its queue.
  async::ShortageWait shortage("a send queue");
  for (;;) {
    try {
      for (;;) {
        auto& queue = sends->of(id);
        if (queue.empty()) {
          sends->erase(id);
          co_return;
        }
        // Stays in the queue while it is written, so a retry finds it.
        WaitingSend& send = queue.front();
        auto written = write_send(send, true, *sends);
        auto done = co_await std::move(written);
        queue.pop_front();
        if (done) inbox.send(std::move(*done));
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// Written as the program reads. While it must wait for room, only later
// sends to the same session wait behind it (in order); the connection
// answers its other requests meanwhile.
asio::awaitable<DispatchOutcome> on_send(Connection& c, ctl::Send request) {
  // A retry of a send that still waits is answered with it, once it is done.
  if (request.seq && c.waiting_sends)
    if (WaitingSend* first = c.waiting_sends->with_seq(*request.seq)) {
      ++first->retries;
      co_return DispatchOutcome{};
    }
  bool shared = false;
  const auto& registry = *c.daemon.services.registry;
  const std::string& target = request.sole_name ? *request.sole_name : request.id;
  auto handle = request.sole_name ? registry.resolve_sole(target, shared) : registry.resolve_now(target);
  if (!handle) {
    send_control_reply(c, request.seq,
                       error_reply(request.seq, ErrorCode::no_such_session,
                                   shared ? fmt::format("more than one session is named '{}'", target)
                                          : fmt::format("no such session: {}", target)));
    co_return DispatchOutcome{};
  }
  if (!c.waiting_sends) c.waiting_sends = std::make_shared<WaitingSends>();
  const std::string id = handle->id;
  if (request.sole_name) request.id = id;  // what later messages name
  // Input that waits for programs to read it is bounded per connection and
  // across the daemon; a send past either bound is refused before any of it
  // is written, so that sending it again is safe.
  const std::size_t size = request.data.size();
  const std::size_t mine = c.waiting_sends->waiting_bytes();
  const bool over_mine = mine != 0 && mine + size > pty::kConnectionInputBytes;
  auto reserved = over_mine ? std::unexpected(mine) : daemon_input_reservations().reserve(size);
  if (!reserved) {
    send_control_reply(
        c, request.seq,
        error_reply(
            request.seq, ErrorCode::busy,
            fmt::format("session {}: 0 of {} bytes were written: {} bytes of input sent {} wait for their "
                        "programs to read them, and this send would take them past {} MiB; send it again "
                        "once they have read more",
                        id, size, reserved.error(), over_mine ? "on this connection" : "to the daemon's sessions",
                        (over_mine ? pty::kConnectionInputBytes : pty::kDaemonInputBytes) >> 20),
            true));
    co_return DispatchOutcome{};
  }
  WaitingSend send{std::move(*handle),  std::move(request), 0, 0, c.daemon.services.settings.stalled_client,
                   std::move(*reserved)};
  if (auto* queue = c.waiting_sends->find(id)) {
    queue->push_back(std::move(send));
    co_return DispatchOutcome{};
  }
  auto writing = write_send(send, false, *c.waiting_sends);
  if (auto done = co_await std::move(writing)) {
    send_input_reply(c, std::move(*done));
    co_return DispatchOutcome{};
  }
  c.waiting_sends->of(id).push_back(std::move(send));
  asio::co_spawn(co_await asio::this_coro::executor, run_send_queue(c.waiting_sends, id, c.inbox_sender),
                 async::LogShortage{"a send queue"});
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_attach(Connection& c, ctl::Attach request) {
  auto registry = c.daemon.services.registry;
  if (registry->handoff_under_way()) {
    c.queue_error(request.seq, ErrorCode::busy,
                  fmt::format("session {} is being handed to a new daemon; it was not attached — "
                              "reconnect and attach again",
                              request.target),
                  true);
    co_return DispatchOutcome{};
  }
  auto handle = registry->resolve_now(request.target);
  if (!handle && request.create_if_missing) {
    protocol::CreateSpec spec = *request.create_if_missing;
    if (!spec.name) spec.name = request.target;
    if (request.rows != 0 && request.cols != 0) {
      spec.rows = request.rows;
      spec.cols = request.cols;
    }
    auto creating = create_and_place(c.daemon, std::move(spec), Placement::lenient);
    auto created = co_await std::move(creating);
    if (!created) {
      send_control_reply(
          c, request.seq,
          error_reply(request.seq, created.error().code, created.error().message, created.error().retryable));
      co_return DispatchOutcome{};
    }
    handle = registry->lookup(created->id);
  }
  if (!handle) {
    send_control_reply(
        c, request.seq,
        error_reply(request.seq, ErrorCode::no_such_session, fmt::format("no such session: {}", request.target)));
    co_return DispatchOutcome{};
  }
  DispatchOutcome outcome;
  outcome.kind = DispatchOutcome::Kind::Attach;
  outcome.plan = AttachPlan{std::move(request), std::move(*handle)};
  co_return outcome;
}

asio::awaitable<DispatchOutcome> on_set_status(Connection& c, ctl::SetStatus request) {
  auto handle = c.daemon.services.registry->resolve_now(request.id);
  const auto seq = request.seq;
  if (!handle) {
    send_control_reply(c, seq,
                       error_reply(seq, ErrorCode::no_such_session, fmt::format("no such session: {}", request.id)));
    co_return DispatchOutcome{};
  }
  if (request.status == "attention") request.status = "needs_you";
  auto executor = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = async::OneShot<bool>::make(executor);
  session::command::SetStatus command{std::move(request), std::move(reply_tx)};
  std::optional<bool> answered;
  if (session::send_session_command(*handle, std::move(command))) {
    if (!reply_rx.ready_now() && !co_await async::race(session::kAnswerLimit, reply_rx.ready())) {
      // Queued, and it may yet be applied: a retry (not answered from the
      // cache) reports the same again.
      c.queue_error(seq, ErrorCode::busy,
                    fmt::format("session {} did not answer within {} s; ask again", handle->id,
                                session::kAnswerLimit.count() / 1000),
                    true);
      co_return DispatchOutcome{};
    }
    answered = reply_rx.try_receive();
  }
  if (!answered) {
    send_control_reply(c, seq, error_reply(seq, ErrorCode::already_exited, "session already exited"));
    co_return DispatchOutcome{};
  }
  send_control_reply(c, seq, Control(ctl::Ok{seq}));
  co_return DispatchOutcome{};
}

DispatchOutcome on_wait(Connection& c, ctl::Wait request, const asio::any_io_executor& executor) {
  asio::co_spawn(executor,
                 wait_for_status(std::move(request.target), std::move(request.until), request.timeout_ms, request.seq,
                                 c.queue, c.daemon, c.ending),
                 RefuseShortage{c.queue, request.seq, "a wait"});
  return DispatchOutcome{};
}

// The session side of the arrangement requests that end sessions.
class RegistrySessions final : public arrangement::SessionControl {
 public:
  explicit RegistrySessions(std::shared_ptr<session::SessionRegistry> registry) : registry_(std::move(registry)) {}
  bool is_live(std::string_view id) const override { return registry_->lookup(id).has_value(); }
  EndAsk end(std::string_view id) override {
    auto handle = registry_->lookup(id);
    if (!handle) return EndAsk::gone;
    if (!session::send_session_command(*handle, session::command::Kill{protocol::EndReason::killed}))
      return EndAsk::busy;
    return EndAsk::asked;
  }

 private:
  std::shared_ptr<session::SessionRegistry> registry_;
};

// Records a session spawned for an arrangement request in the roster, and
// stops it at once when shutdown began meanwhile.
asio::awaitable<void> record_spawned(const DaemonContext& daemon, std::string id) {
  auto recorded = session::record_live_session(daemon.services, id);
  co_await std::move(recorded);
  if (daemon.services.registry->draining()) {
    if (auto handle = daemon.services.registry->lookup(id))
      session::send_session_command(*handle, session::command::Kill{protocol::EndReason::daemon_stopped});
  }
}

// Spawns the session of an arrangement request; on failure the failure reply
// has been sent and none is returned.
std::optional<std::string> spawn_or_reply(Connection& c, std::optional<std::uint64_t> seq,
                                          const protocol::CreateSpec& spec) {
  auto id = session::spawn_session(c.daemon.services, spec);
  if (!id) {
    send_control_reply(c, seq, arrangement::spawn_failure_reply(seq, id.error()));
    return std::nullopt;
  }
  return std::move(*id);
}

asio::awaitable<DispatchOutcome> on_pane_split(Connection& c, ctl::PaneSplit request) {
  auto& store = *c.daemon.view;
  const auto seq = request.seq;
  auto plan = arrangement::begin_pane_split(store, request);
  if (!plan) {
    send_control_reply(c, seq, arrangement::failure_reply(seq, plan.error()));
    co_return DispatchOutcome{};
  }
  CreationScope in_flight(c.daemon.creations);
  auto id = spawn_or_reply(c, seq, request.spec);
  if (!id) co_return DispatchOutcome{};
  RegistrySessions sessions(c.daemon.services.registry);
  Control reply = arrangement::finish_pane_split(store, *plan, *id, sessions, seq);
  if (reply.is<ctl::Created>()) {
    auto recording = record_spawned(c.daemon, *id);
    co_await std::move(recording);
  }
  co_await store.saved();
  send_control_reply(c, seq, std::move(reply));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_group_new(Connection& c, ctl::GroupNew request) {
  auto& store = *c.daemon.view;
  const auto seq = request.seq;
  auto plan = arrangement::begin_group_new(store, request);
  if (!plan) {
    send_control_reply(c, seq, arrangement::failure_reply(seq, plan.error()));
    co_return DispatchOutcome{};
  }
  CreationScope in_flight(c.daemon.creations);
  auto id = spawn_or_reply(c, seq, request.spec);
  if (!id) co_return DispatchOutcome{};
  Control reply = arrangement::finish_group_new(store, *plan, request, *id);
  auto recording = record_spawned(c.daemon, *id);
  co_await std::move(recording);
  co_await store.saved();
  send_control_reply(c, seq, std::move(reply));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_view_import(Connection& c, ctl::ViewImport request) {
  const auto& registry = *c.daemon.services.registry;
  auto asking = session::request_session_infos(registry.list(), session::kAnswerLimit);
  auto infos = session::answered_or_known(co_await std::move(asking), registry, c.daemon.services.tombstones.get());
  std::vector<arrangement::LiveSession> live;
  for (auto& info : infos)
    live.push_back(arrangement::LiveSession{std::move(info.id), std::move(info.name), info.created_unix});
  const auto seq = request.seq;
  Control reply = arrangement::handle_view_import(*c.daemon.view, request, live);
  co_await c.daemon.view->saved();
  send_control_reply(c, seq, std::move(reply));
  co_return DispatchOutcome{};
}

// The arrangement requests answered without a spawn or a session listing.
Control arrange(Connection& c, ctl::View& r) { return arrangement::handle_view(*c.daemon.view, r); }
Control arrange(Connection& c, ctl::ProjectAdd& r) { return arrangement::handle_project_add(*c.daemon.view, r); }
Control arrange(Connection& c, ctl::ProjectRemove& r) {
  RegistrySessions sessions(c.daemon.services.registry);
  return arrangement::handle_project_remove(*c.daemon.view, r, sessions);
}
Control arrange(Connection& c, ctl::PaneClose& r) {
  RegistrySessions sessions(c.daemon.services.registry);
  return arrangement::handle_pane_close(*c.daemon.view, r, sessions);
}
Control arrange(Connection& c, ctl::ProjectSet& r) { return arrangement::handle_project_set(*c.daemon.view, r); }
Control arrange(Connection& c, ctl::PaneMove& r) { return arrangement::handle_pane_move(*c.daemon.view, r); }
Control arrange(Connection& c, ctl::PaneFocus& r) { return arrangement::handle_pane_focus(*c.daemon.view, r); }
Control arrange(Connection& c, ctl::PaneZoom& r) { return arrangement::handle_pane_zoom(*c.daemon.view, r); }
Control arrange(Connection& c, ctl::GroupArrange& r) { return arrangement::handle_group_arrange(*c.daemon.view, r); }

void on_subscribe_resource(Connection& c, const ctl::SubscribeResource& request) {
  const auto seq = request.seq;
  if (auto extra = subscriptions::extra_capability(request.resource); extra && !c.client.granted(*extra)) {
    send_control_reply(
        c, seq, error_reply(seq, ErrorCode::denied, fmt::format("the {} capability was not negotiated", *extra)));
    return;
  }
  auto subscribed = subscriptions::subscribe_resource(*c.daemon.resources, request.resource, request.since,
                                                      c.client.client_id, c.resource_events);
  if (!subscribed) {
    send_control_reply(c, seq, error_reply(seq, ErrorCode::denied, subscribed.error().to_string()));
    return;
  }
  note_open_root(c, subscribed->resource);
  ctl::Subscribed reply;
  reply.resource = subscribed->resource;
  reply.seq = subscribed->seq;
  reply.gap = subscribed->gap;
  reply.re = seq;
  send_control_reply(c, seq, Control(std::move(reply)));
}

// Requests whose service this daemon was built without get the error their
// gate gives; "unsubscribe_resource" has no gate and is simply granted.
void on_unserved(Connection& c, const Control& request) {
  const auto seq = seq_of(request);
  if (request.is<ctl::UnsubscribeResource>()) {
    send_control_reply(c, seq, Control(ctl::Ok{seq}));
    return;
  }
  send_control_reply(c, seq,
                     error_reply(seq, ErrorCode::denied,
                                 fmt::format("the {} capability was not negotiated",
                                             required_capability(request).value_or("requested"))));
}

asio::awaitable<DispatchOutcome> on_hello(Connection& c, Control&) {
  c.queue_error(std::nullopt, ErrorCode::proto_error, "hello must be the first control frame");
  co_return DispatchOutcome{DispatchOutcome::Kind::Close, std::nullopt};
}

asio::awaitable<DispatchOutcome> on_detach(Connection&, Control&) {
  co_return DispatchOutcome{DispatchOutcome::Kind::Close, std::nullopt};
}

asio::awaitable<DispatchOutcome> on_request_snapshot(Connection& c, Control& request) {
  c.queue_error(seq_of(request), ErrorCode::proto_error, "request_snapshot needs an active attachment on this channel");
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_claim_writer(Connection& c, Control& request) {
  c.queue_error(seq_of(request), ErrorCode::proto_error, "claim_writer needs an active attachment on this channel");
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_tty(Connection& c, Control& request) {
  c.queue_error(seq_of(request), ErrorCode::proto_error, std::string(kTtyWithoutAttachment));
  co_return DispatchOutcome{};
}

// A client's answer to a notice of an attachment that has ended since.
asio::awaitable<DispatchOutcome> on_tty_drained(Connection&, Control&) { co_return DispatchOutcome{}; }

asio::awaitable<DispatchOutcome> on_wait_arm(Connection& c, Control& request) {
  auto executor = co_await asio::this_coro::executor;
  co_return on_wait(c, std::move(*request.get_if<ctl::Wait>()), executor);
}

asio::awaitable<DispatchOutcome> on_subscribe(Connection& c, Control& request) {
  const auto& r = *request.get_if<ctl::Subscribe>();
  c.event_filter->insert(r.events.begin(), r.events.end());
  send_control_reply(c, r.seq, Control(ctl::Ok{r.seq}));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_subscribe_resource_arm(Connection& c, Control& request) {
  on_subscribe_resource(c, *request.get_if<ctl::SubscribeResource>());
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_unsubscribe_resource(Connection& c, Control& request) {
  const auto& r = *request.get_if<ctl::UnsubscribeResource>();
  subscriptions::unsubscribe_resource(*c.daemon.resources, r.resource, c.client.client_id);
  send_control_reply(c, r.seq, Control(ctl::Ok{r.seq}));
  co_return DispatchOutcome{};
}

// Adapters from a row's uniform arm to the typed handlers: the request moves
// out of the union into the handler.
using Arm = asio::awaitable<DispatchOutcome> (*)(Connection&, Control&);

template <class M, asio::awaitable<DispatchOutcome> (*F)(Connection&, M)>
asio::awaitable<DispatchOutcome> typed(Connection& c, Control& request) {
  auto arm = F(c, std::move(*request.get_if<M>()));
  co_return co_await std::move(arm);
}

template <class M, asio::awaitable<void> (*F)(Connection&, M)>
asio::awaitable<DispatchOutcome> then_continue(Connection& c, Control& request) {
  auto arm = F(c, std::move(*request.get_if<M>()));
  co_await std::move(arm);
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_git_arm(Connection& c, Control& request) {
  auto arm = on_git(c, std::move(request));
  co_await std::move(arm);
  co_return DispatchOutcome{};
}

template <class M>
asio::awaitable<DispatchOutcome> on_arrange(Connection& c, Control& request) {
  auto& r = *request.get_if<M>();
  const auto seq = r.seq;
  Control reply = arrange(c, r);
  // Answered once the view it tells of is saved.
  co_await c.daemon.view->saved();
  send_control_reply(c, seq, std::move(reply));
  co_return DispatchOutcome{};
}

// A service of the daemon that an op's arm needs; without it the request is
// refused as unserved.
enum class Needs { nothing, resources, view, uploads };

struct OpRow {
  std::size_t op = protocol::kControlOps;
  std::optional<std::string_view> capability;
  bool cached = false;
  Arm arm = nullptr;
  Needs needs = Needs::nothing;
};

constexpr std::optional<std::string_view> kNoCapability;
constexpr bool kCached = true;
constexpr bool kUncached = false;

template <class M>
constexpr OpRow row(std::optional<std::string_view> capability, bool cached, Arm arm, Needs needs = Needs::nothing) {
  return {alternative_index<Control::Message, M>(), capability, cached, arm, needs};
}

// One row per request, in op order. Answers to a retried "handoff" or
// "git_compare" are never replayed: both are carried out again.
constexpr OpRow kRequestRows[] = {
    row<ctl::Hello>(kNoCapability, kUncached, &on_hello),
    row<ctl::Create>(kNoCapability, kCached, &typed<ctl::Create, &on_create>),
    row<ctl::List>(kNoCapability, kCached, &typed<ctl::List, &on_list>),
    row<ctl::Kill>(kNoCapability, kCached, &typed<ctl::Kill, &on_kill>),
    row<ctl::Send>(kNoCapability, kCached, &typed<ctl::Send, &on_send>),
    row<ctl::Attach>(kNoCapability, kCached, &typed<ctl::Attach, &on_attach>),
    row<ctl::Detach>(kNoCapability, kCached, &on_detach),
    row<ctl::RequestSnapshot>(kNoCapability, kCached, &on_request_snapshot),
    row<ctl::ClaimWriter>(kNoCapability, kCached, &on_claim_writer),
    row<ctl::Subscribe>("events", kCached, &on_subscribe),
    row<ctl::SubscribeResource>("resources", kCached, &on_subscribe_resource_arm, Needs::resources),
    row<ctl::UnsubscribeResource>(kNoCapability, kCached, &on_unsubscribe_resource, Needs::resources),
    row<ctl::FsList>("files", kCached, &then_continue<ctl::FsList, &on_fs_list>),
    row<ctl::FsRead>("files", kCached, &then_continue<ctl::FsRead, &on_fs_read>),
    row<ctl::UploadOpen>("upload", kCached, &then_continue<ctl::UploadOpen, &on_upload_open>, Needs::uploads),
    row<ctl::FsSearch>("files", kCached, &then_continue<ctl::FsSearch, &on_fs_search>),
    row<ctl::Handoff>("handoff", kUncached, &then_continue<ctl::Handoff, &on_handoff>),
    row<ctl::Cancel>(kNoCapability, kCached, &then_continue<ctl::Cancel, &on_cancel>),
    row<ctl::GitDiff>("git", kCached, &on_git_arm),
    row<ctl::GitLog>("git", kCached, &on_git_arm),
    row<ctl::GitShow>("git", kCached, &on_git_arm),
    row<ctl::GitBranches>("git", kCached, &on_git_arm),
    row<ctl::GitCompare>("git", kUncached, &on_git_arm),
    row<ctl::FsMatch>("files", kCached, &then_continue<ctl::FsMatch, &on_fs_match>),
    row<ctl::UploadCommit>("upload", kCached, &then_continue<ctl::UploadCommit, &on_upload_commit>, Needs::uploads),
    row<ctl::UploadAbort>("upload", kCached, &then_continue<ctl::UploadAbort, &on_upload_abort>, Needs::uploads),
    row<ctl::Wait>("send_wait", kCached, &on_wait_arm),
    row<ctl::SetStatus>(kNoCapability, kCached, &typed<ctl::SetStatus, &on_set_status>),
    row<ctl::InstallAgents>("agents", kCached, &then_continue<ctl::InstallAgents, &on_install_agents>),
    row<ctl::ProbeAgents>("agents", kCached, &then_continue<ctl::ProbeAgents, &on_probe_agents>),
    row<ctl::View>("view", kCached, &on_arrange<ctl::View>, Needs::view),
    row<ctl::ProjectAdd>("view", kCached, &on_arrange<ctl::ProjectAdd>, Needs::view),
    row<ctl::ProjectRemove>("view", kCached, &on_arrange<ctl::ProjectRemove>, Needs::view),
    row<ctl::PaneClose>("view", kCached, &on_arrange<ctl::PaneClose>, Needs::view),
    row<ctl::ViewImport>("view_import", kCached, &typed<ctl::ViewImport, &on_view_import>, Needs::view),
    row<ctl::ProjectSet>("view_import", kCached, &on_arrange<ctl::ProjectSet>, Needs::view),
    row<ctl::GroupNew>("view_import", kCached, &typed<ctl::GroupNew, &on_group_new>, Needs::view),
    row<ctl::PaneSplit>("arrange", kCached, &typed<ctl::PaneSplit, &on_pane_split>, Needs::view),
    row<ctl::PaneMove>("arrange", kCached, &on_arrange<ctl::PaneMove>, Needs::view),
    row<ctl::PaneFocus>("arrange", kCached, &on_arrange<ctl::PaneFocus>, Needs::view),
    row<ctl::PaneZoom>("arrange", kCached, &on_arrange<ctl::PaneZoom>, Needs::view),
    row<ctl::GroupArrange>("arrange", kCached, &on_arrange<ctl::GroupArrange>, Needs::view),
    row<ctl::Tty>("local_tty", kUncached, &on_tty),
    row<ctl::TtyDrained>("local_tty", kUncached, &on_tty_drained),
};

// Every request has exactly one row, and no reply or notice has one. Each
// row's arm is the address of a function, so never null; testing it here
// would stop being a constant expression under UBSan.
constexpr bool rows_cover_the_requests() {
  return rows_cover<protocol::kControlOps>(
      kRequestRows, [](const OpRow& r) { return r.op; },
      [](std::size_t op) -> std::size_t { return protocol::is_request_op(op) ? 1 : 0; });
}
static_assert(rows_cover_the_requests(), "every request op needs exactly one row");

constexpr std::array<OpRow, protocol::kControlOps + 1> rows_by_op() {
  std::array<OpRow, protocol::kControlOps + 1> by_op{};
  for (const OpRow& r : kRequestRows) by_op[r.op] = r;
  return by_op;
}
constexpr auto kRows = rows_by_op();

const OpRow& row_of(const Control& message) { return kRows[message.msg.index()]; }

bool served(const DaemonContext& daemon, Needs needs) {
  switch (needs) {
    case Needs::nothing:
      return true;
    case Needs::resources:
      return daemon.resources != nullptr;
    case Needs::view:
      return daemon.view != nullptr;
    case Needs::uploads:
      return daemon.uploads != nullptr;
  }
  return false;
}

bool has_zero_byte(const std::string& text) { return text.find('\0') != std::string::npos; }
bool has_zero_byte(const std::optional<std::string>& text) { return text && has_zero_byte(*text); }
bool has_zero_byte(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return has_zero_byte(t); });
}
bool has_zero_byte(const protocol::CreateSpec& spec) { return has_zero_byte(spec.cwd); }
bool has_zero_byte(const std::optional<protocol::CreateSpec>& spec) { return spec && has_zero_byte(*spec); }
template <class T>
bool has_zero_byte(const T&) {
  return false;
}

// The first field naming a file that holds a zero byte: the system would
// cut the name there, so such a request is refused rather than served for
// another file.
std::optional<std::string_view> zero_byte_path_field(const Control& request) {
  return std::visit(
      [](const auto& m) -> std::optional<std::string_view> {
        if constexpr (requires { m.root; })
          if (has_zero_byte(m.root)) return "root";
        if constexpr (requires { m.path; })
          if (has_zero_byte(m.path)) return "path";
        if constexpr (requires { m.paths; })
          if (has_zero_byte(m.paths)) return "paths";
        if constexpr (requires { m.dest; })
          if (has_zero_byte(m.dest)) return "dest";
        if constexpr (requires { m.binary; })
          if (has_zero_byte(m.binary)) return "binary";
        if constexpr (requires { m.spec; })
          if (has_zero_byte(m.spec)) return "cwd";
        if constexpr (requires { m.create_if_missing; })
          if (has_zero_byte(m.create_if_missing)) return "cwd";
        return std::nullopt;
      },
      request.msg);
}

}  // namespace

std::optional<std::string_view> required_capability(const Control& request) { return row_of(request).capability; }

void send_input_reply(Connection& c, InputDone done) {
  for (std::size_t more = done.answers; more > 1; --more) c.queue.send(done.reply);
  if (done.cache)
    send_control_reply(c, done.seq, std::move(done.reply));
  else
    c.queue.send(std::move(done.reply));
}

void send_control_reply(Connection& c, std::optional<std::uint64_t> re, Control reply) {
  EncodedFrame frame{false, protocol::control_to_json(reply)};
  if (re) c.cache.store(*re, std::move(reply), frame.json.size());
  c.queue.send_encoded(std::move(frame));
}

asio::awaitable<DispatchOutcome> dispatch_control(Control request, Connection& c) {
  const auto seq = seq_of(request);
  const OpRow& op = row_of(request);
  if (seq && op.cached) {
    if (const Control* cached = c.cache.find(*seq)) {
      c.queue.send(*cached);
      co_return DispatchOutcome{};
    }
  }
  if (!op.arm) co_return DispatchOutcome{};

  if (op.capability && !c.client.granted(*op.capability)) {
    send_control_reply(
        c, seq,
        error_reply(seq, ErrorCode::denied, fmt::format("the {} capability was not negotiated", *op.capability)));
    co_return DispatchOutcome{};
  }
  if (auto field = zero_byte_path_field(request)) {
    send_control_reply(
        c, seq,
        error_reply(seq, ErrorCode::denied,
                    fmt::format("the request's {} has a zero byte, which no file name can hold", *field)));
    co_return DispatchOutcome{};
  }
  if (!served(c.daemon, op.needs)) {
    on_unserved(c, request);
    co_return DispatchOutcome{};
  }
  // A request that cannot get memory or a thread is refused in words that
  // say so; the connection and the daemon serve on.
  const bool creates = request.is<ctl::Create>() || request.is<ctl::PaneSplit>() || request.is<ctl::GroupNew>();
  std::exception_ptr fault;
  try {
    auto arm = op.arm(c, request);
    co_return co_await std::move(arm);
  } catch (...) {
    fault = std::current_exception();
  }
  co_return refuse_for_shortage(c, seq, creates ? ErrorCode::create_failed : ErrorCode::internal, fault);
}

DispatchOutcome refuse_for_shortage(Connection& c, std::optional<std::uint64_t> seq, ErrorCode code,
                                    const std::exception_ptr& fault) {
  if (!queue_shortage_refusal(c.queue, seq, code, fault)) std::rethrow_exception(fault);
  return DispatchOutcome{};
}

bool queue_shortage_refusal(const OutboundSender& queue, std::optional<std::uint64_t> seq, ErrorCode code,
                            const std::exception_ptr& fault) {
  std::optional<std::string> text = shortage_text(fault);
  if (!text) return false;
  try {
    log::print("plaxond: a request was refused: {}\n", *text);
  } catch (const std::bad_alloc&) {}
  queue.send(error_reply(seq, code, std::move(*text)));
  return true;
}

void RefuseShortage::operator()(const std::exception_ptr& fault) const {
  if (!is_shortage(fault)) return;
  try {
    queue_shortage_refusal(queue, seq, ErrorCode::internal, fault);
  } catch (const std::bad_alloc&) {
    async::log_dropped(what, fault);
  }
}

}  // namespace plaxon::daemon

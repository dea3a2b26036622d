// The control dispatcher: reply cache, capability gate, the session
// requests, the arrangement requests and the resource subscriptions; the
// workspace requests are workspace_requests.cpp.
// Requests of families this daemon does not serve yet are refused by their
// capability gate, since those capabilities are never granted.
#include "daemon/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "daemon/agent_requests.hpp"
#include "daemon/create.hpp"
#include "daemon/handoff_request.hpp"
#include "daemon/wait_task.hpp"
#include "daemon/workspace_requests.hpp"
#include "pty/writer.hpp"
#include "resource/subscription.hpp"
#include "tombstone/tombstone_log.hpp"
#include "view/requests.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

constexpr std::size_t kFirstCacheable = 3;  // "create"
constexpr std::size_t kLastCacheable = 43;  // "group_arrange"

template <class M, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
  constexpr bool same[] = {std::is_same_v<M, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (same[i]) return i;
  return sizeof...(Ts);
}

template <class M>
constexpr std::size_t index_of() {
  return index_in<M>(static_cast<const Control::Message*>(nullptr));
}

std::optional<std::uint64_t> seq_of(const Control& request) { return protocol::request_seq(request); }

Control error_reply(std::optional<std::uint64_t> re, ErrorCode code, std::string message,
                    bool retryable = false) {
  return protocol::make_error_reply(re, code, std::move(message), retryable);
}

asio::awaitable<DispatchOutcome> on_create(Connection& c, ctl::Create request) {
  auto creating = create_and_place(c.daemon, std::move(request.spec), Placement::strict);
  auto created = co_await std::move(creating);
  if (!created) {
    send_control_reply(c, request.seq,
                       error_reply(request.seq, created.error().code, created.error().message,
                                   created.error().retryable));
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
  std::vector<protocol::SessionInfo> infos;
  for (const auto& handle : registry.list()) {
    auto info = co_await session::request_session_info(handle);
    if (info) infos.push_back(std::move(*info));
  }
  if (registry.handoff_under_way() || registry.handoffs_begun() != handoffs) {
    c.queue_error(request.seq, ErrorCode::busy, std::string(kListDuringHandoff), true);
    co_return DispatchOutcome{};
  }
  std::stable_sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
    return a.created_unix < b.created_unix;
  });
  reply.sessions = std::move(infos);
  if (c.daemon.services.tombstones) reply.tombstones = c.daemon.services.tombstones->list_tombstones();
  reply.re = request.seq;
  send_control_reply(c, request.seq, Control(std::move(reply)));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_kill(Connection& c, ctl::Kill request) {
  auto resolving = c.daemon.services.registry->resolve(request.id);
  auto handle = co_await std::move(resolving);
  if (!handle) {
    send_control_reply(c, request.seq,
                       error_reply(request.seq, ErrorCode::no_such_session,
                                   fmt::format("no such session: {}", request.id)));
    co_return DispatchOutcome{};
  }
  if (!session::send_session_command(*handle, session::command::Kill{protocol::EndReason::killed})) {
    send_control_reply(
        c, request.seq,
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

asio::awaitable<DispatchOutcome> on_send(Connection& c, ctl::Send request) {
  auto handle = c.daemon.services.registry->resolve_now(request.id);
  if (!handle) {
    send_control_reply(c, request.seq,
                       error_reply(request.seq, ErrorCode::no_such_session,
                                   fmt::format("no such session: {}", request.id)));
    co_return DispatchOutcome{};
  }
  // The answer tells whether the program's input backlog took the bytes;
  // awaiting it also keeps one send per connection in flight.
  auto executor = co_await asio::this_coro::executor;
  auto [queued_tx, queued_rx] = async::OneShot<bool>::make(executor);
  std::optional<bool> queued;
  if (session::send_session_command(*handle,
                                    session::command::Send{std::move(request.data), std::move(queued_tx)}))
    queued = co_await queued_rx.receive();
  if (!queued) {
    send_control_reply(
        c, request.seq,
        error_reply(request.seq, ErrorCode::busy,
                    fmt::format("session {} is being handed to a new daemon; the write was not "
                                "delivered — reconnect and send it again",
                                request.id),
                    true));
    co_return DispatchOutcome{};
  }
  if (!*queued) {
    c.queue_error(request.seq, ErrorCode::busy,
                  fmt::format("session {} is not reading its input: more than {} MiB are "
                              "waiting; the write was not delivered — send it again later",
                              request.id, pty::kMaxQueuedInputBytes / (1024 * 1024)),
                  true);
    co_return DispatchOutcome{};
  }
  send_control_reply(c, request.seq, Control(ctl::Ok{request.seq}));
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
  auto resolving = registry->resolve(request.target);
  auto handle = co_await std::move(resolving);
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
      send_control_reply(c, request.seq,
                         error_reply(request.seq, created.error().code, created.error().message,
                                     created.error().retryable));
      co_return DispatchOutcome{};
    }
    handle = registry->lookup(created->id);
  }
  if (!handle) {
    send_control_reply(c, request.seq,
                       error_reply(request.seq, ErrorCode::no_such_session,
                                   fmt::format("no such session: {}", request.target)));
    co_return DispatchOutcome{};
  }
  DispatchOutcome outcome;
  outcome.kind = DispatchOutcome::Kind::Attach;
  outcome.plan = AttachPlan{std::move(request), std::move(*handle)};
  co_return outcome;
}

asio::awaitable<DispatchOutcome> on_set_status(Connection& c, ctl::SetStatus request) {
  auto resolving = c.daemon.services.registry->resolve(request.id);
  auto handle = co_await std::move(resolving);
  const auto seq = request.seq;
  if (!handle) {
    send_control_reply(c, seq,
                       error_reply(seq, ErrorCode::no_such_session,
                                   fmt::format("no such session: {}", request.id)));
    co_return DispatchOutcome{};
  }
  if (request.status == "attention") request.status = "needs_you";
  auto executor = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = async::OneShot<bool>::make(executor);
  session::command::SetStatus command{std::move(request), std::move(reply_tx)};
  std::optional<bool> answered;
  if (session::send_session_command(*handle, std::move(command)))
    answered = co_await reply_rx.receive();
  if (!answered) {
    send_control_reply(c, seq,
                       error_reply(seq, ErrorCode::already_exited, "session already exited"));
    co_return DispatchOutcome{};
  }
  send_control_reply(c, seq, Control(ctl::Ok{seq}));
  co_return DispatchOutcome{};
}

DispatchOutcome on_wait(Connection& c, ctl::Wait request, const asio::any_io_executor& executor) {
  asio::co_spawn(executor,
                 wait_for_status(std::move(request.target), std::move(request.until),
                                 request.timeout_ms, request.seq, c.queue, c.daemon),
                 asio::detached);
  return DispatchOutcome{};
}

// The session side of the arrangement requests that end sessions.
class RegistrySessions final : public view::SessionControl {
 public:
  explicit RegistrySessions(std::shared_ptr<session::SessionRegistry> registry)
      : registry_(std::move(registry)) {}
  bool is_live(std::string_view id) const override { return registry_->lookup(id).has_value(); }
  EndAsk end(std::string_view id) override {
    auto handle = registry_->lookup(id);
    if (!handle) return EndAsk::gone;
    if (!session::send_session_command(*handle,
                                       session::command::Kill{protocol::EndReason::killed}))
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
      session::send_session_command(*handle,
                                    session::command::Kill{protocol::EndReason::daemon_stopped});
  }
}

// Spawns the session of an arrangement request; on failure the failure reply
// has been sent and none is returned.
std::optional<std::string> spawn_or_reply(Connection& c, std::optional<std::uint64_t> seq,
                                          const protocol::CreateSpec& spec) {
  auto id = session::spawn_session(c.daemon.services, spec);
  if (!id) {
    send_control_reply(c, seq, view::spawn_failure_reply(seq, id.error()));
    return std::nullopt;
  }
  return std::move(*id);
}

asio::awaitable<DispatchOutcome> on_pane_split(Connection& c, ctl::PaneSplit request) {
  auto& store = *c.daemon.view;
  const auto seq = request.seq;
  auto plan = view::begin_pane_split(store, request);
  if (!plan) {
    send_control_reply(c, seq, view::failure_reply(seq, plan.error()));
    co_return DispatchOutcome{};
  }
  CreationScope in_flight(c.daemon.creations);
  auto id = spawn_or_reply(c, seq, request.spec);
  if (!id) co_return DispatchOutcome{};
  RegistrySessions sessions(c.daemon.services.registry);
  Control reply = view::finish_pane_split(store, *plan, *id, sessions, seq);
  if (reply.is<ctl::Created>()) {
    auto recording = record_spawned(c.daemon, *id);
    co_await std::move(recording);
  }
  send_control_reply(c, seq, std::move(reply));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_group_new(Connection& c, ctl::GroupNew request) {
  auto& store = *c.daemon.view;
  const auto seq = request.seq;
  auto plan = view::begin_group_new(store, request);
  if (!plan) {
    send_control_reply(c, seq, view::failure_reply(seq, plan.error()));
    co_return DispatchOutcome{};
  }
  CreationScope in_flight(c.daemon.creations);
  auto id = spawn_or_reply(c, seq, request.spec);
  if (!id) co_return DispatchOutcome{};
  Control reply = view::finish_group_new(store, *plan, request, *id);
  auto recording = record_spawned(c.daemon, *id);
  co_await std::move(recording);
  send_control_reply(c, seq, std::move(reply));
  co_return DispatchOutcome{};
}

asio::awaitable<DispatchOutcome> on_view_import(Connection& c, ctl::ViewImport request) {
  std::vector<view::LiveSession> live;
  for (const auto& handle : c.daemon.services.registry->list()) {
    auto info = co_await session::request_session_info(handle);
    if (info) live.push_back(view::LiveSession{info->id, info->name, info->created_unix});
  }
  const auto seq = request.seq;
  send_control_reply(c, seq, view::handle_view_import(*c.daemon.view, request, live));
  co_return DispatchOutcome{};
}

// The arrangement requests answered without a spawn or a session listing;
// false when the request is none of them.
bool on_arrangement(Connection& c, Control& request) {
  auto& store = *c.daemon.view;
  const auto seq = seq_of(request);
  RegistrySessions sessions(c.daemon.services.registry);
  std::optional<Control> reply;
  if (auto* r = request.get_if<ctl::View>()) reply = view::handle_view(store, *r);
  else if (auto* r = request.get_if<ctl::ProjectAdd>()) reply = view::handle_project_add(store, *r);
  else if (auto* r = request.get_if<ctl::ProjectRemove>())
    reply = view::handle_project_remove(store, *r, sessions);
  else if (auto* r = request.get_if<ctl::PaneClose>())
    reply = view::handle_pane_close(store, *r, sessions);
  else if (auto* r = request.get_if<ctl::ProjectSet>()) reply = view::handle_project_set(store, *r);
  else if (auto* r = request.get_if<ctl::PaneMove>()) reply = view::handle_pane_move(store, *r);
  else if (auto* r = request.get_if<ctl::PaneFocus>()) reply = view::handle_pane_focus(store, *r);
  else if (auto* r = request.get_if<ctl::PaneZoom>()) reply = view::handle_pane_zoom(store, *r);
  else if (auto* r = request.get_if<ctl::GroupArrange>())
    reply = view::handle_group_arrange(store, *r);
  if (!reply) return false;
  send_control_reply(c, seq, std::move(*reply));
  return true;
}

void on_subscribe_resource(Connection& c, const ctl::SubscribeResource& request) {
  const auto seq = request.seq;
  if (auto extra = resource::extra_capability(request.resource); extra && !c.client.granted(*extra)) {
    send_control_reply(c, seq,
                       error_reply(seq, ErrorCode::denied,
                                   fmt::format("the {} capability was not negotiated", *extra)));
    return;
  }
  auto subscribed = resource::subscribe_resource(*c.daemon.resources, request.resource,
                                                 request.since, c.client.client_id,
                                                 c.resource_events);
  if (!subscribed) {
    send_control_reply(c, seq,
                       error_reply(seq, ErrorCode::denied, subscribed.error().to_string()));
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

// Requests of families this daemon does not serve get the error their gate
// gives; the ones without a gate of their own are answered here.
void on_unserved(Connection& c, const Control& request) {
  const auto seq = seq_of(request);
  if (request.is<ctl::UnsubscribeResource>() || request.is<ctl::Cancel>()) {
    send_control_reply(c, seq, Control(ctl::Ok{seq}));
    return;
  }
  send_control_reply(c, seq,
                     error_reply(seq, ErrorCode::denied,
                                 fmt::format("the {} capability was not negotiated",
                                             required_capability(request).value_or("requested"))));
}

}  // namespace

std::optional<std::string_view> required_capability(const Control& request) {
  using namespace ctl;
  const std::size_t i = request.msg.index();
  if (i == index_of<Wait>()) return "send_wait";
  if (i == index_of<Subscribe>()) return "events";
  if (i == index_of<SubscribeResource>()) return "resources";
  if (i == index_of<FsList>() || i == index_of<FsRead>() || i == index_of<FsSearch>() ||
      i == index_of<FsMatch>())
    return "files";
  if (i == index_of<UploadOpen>() || i == index_of<UploadCommit>() || i == index_of<UploadAbort>())
    return "upload";
  if (i >= index_of<GitDiff>() && i <= index_of<GitCompare>()) return "git";
  if (i == index_of<Handoff>()) return "handoff";
  if (i == index_of<ProbeAgents>() || i == index_of<InstallAgents>()) return "agents";
  if (i == index_of<View>() || i == index_of<ProjectAdd>() || i == index_of<ProjectRemove>() ||
      i == index_of<PaneClose>())
    return "view";
  if (i == index_of<ViewImport>() || i == index_of<ProjectSet>() || i == index_of<GroupNew>())
    return "view_import";
  if (i >= index_of<PaneSplit>() && i <= index_of<GroupArrange>() && i != index_of<PaneClose>())
    return "arrange";
  return std::nullopt;
}

bool cacheable_request(const Control& request) {
  const std::size_t i = request.msg.index();
  return i >= kFirstCacheable && i <= kLastCacheable && i != index_of<ctl::Handoff>() &&
         i != index_of<ctl::GitCompare>();
}

void send_control_reply(Connection& c, std::optional<std::uint64_t> re, Control reply) {
  EncodedFrame frame{false, protocol::control_to_json(reply)};
  if (re) c.cache.store(*re, std::move(reply), frame.json.size());
  c.queue.send_encoded(std::move(frame));
}

asio::awaitable<DispatchOutcome> dispatch_control(Control request, Connection& c) {
  const auto seq = seq_of(request);
  if (seq && cacheable_request(request)) {
    if (const Control* cached = c.cache.find(*seq)) {
      c.queue.send(*cached);
      co_return DispatchOutcome{};
    }
  }
  if (request.is<ctl::Hello>()) {
    c.queue_error(std::nullopt, ErrorCode::proto_error, "hello must be the first control frame");
    co_return DispatchOutcome{DispatchOutcome::Kind::Close, std::nullopt};
  }
  if (!protocol::is_request(request)) co_return DispatchOutcome{};

  if (auto capability = required_capability(request); capability && !c.client.granted(*capability)) {
    send_control_reply(c, seq,
                       error_reply(seq, ErrorCode::denied,
                                   fmt::format("the {} capability was not negotiated", *capability)));
    co_return DispatchOutcome{};
  }

  if (auto* r = request.get_if<ctl::Create>()) {
    auto arm = on_create(c, std::move(*r));
    co_return co_await std::move(arm);
  }
  if (auto* r = request.get_if<ctl::List>()) {
    auto arm = on_list(c, std::move(*r));
    co_return co_await std::move(arm);
  }
  if (auto* r = request.get_if<ctl::Kill>()) {
    auto arm = on_kill(c, std::move(*r));
    co_return co_await std::move(arm);
  }
  if (auto* r = request.get_if<ctl::Send>()) {
    auto arm = on_send(c, std::move(*r));
    co_return co_await std::move(arm);
  }
  if (auto* r = request.get_if<ctl::Attach>()) {
    auto arm = on_attach(c, std::move(*r));
    co_return co_await std::move(arm);
  }
  if (auto* r = request.get_if<ctl::SetStatus>()) {
    auto arm = on_set_status(c, std::move(*r));
    co_return co_await std::move(arm);
  }
  if (auto* r = request.get_if<ctl::Handoff>()) {
    auto arm = on_handoff(c, std::move(*r));
    co_await std::move(arm);
    co_return DispatchOutcome{};
  }
  if (auto* r = request.get_if<ctl::ProbeAgents>()) {
    auto arm = on_probe_agents(c, std::move(*r));
    co_await std::move(arm);
    co_return DispatchOutcome{};
  }
  if (auto* r = request.get_if<ctl::InstallAgents>()) {
    auto arm = on_install_agents(c, std::move(*r));
    co_await std::move(arm);
    co_return DispatchOutcome{};
  }
  if (request.is<ctl::Detach>()) co_return DispatchOutcome{DispatchOutcome::Kind::Close, std::nullopt};
  if (request.is<ctl::RequestSnapshot>()) {
    c.queue_error(seq, ErrorCode::proto_error,
                  "request_snapshot needs an active attachment on this channel");
    co_return DispatchOutcome{};
  }
  if (request.is<ctl::ClaimWriter>()) {
    c.queue_error(seq, ErrorCode::proto_error,
                  "claim_writer needs an active attachment on this channel");
    co_return DispatchOutcome{};
  }
  if (auto* r = request.get_if<ctl::Wait>()) {
    auto executor = co_await asio::this_coro::executor;
    co_return on_wait(c, std::move(*r), executor);
  }
  if (auto* r = request.get_if<ctl::Subscribe>()) {
    c.event_filter.insert(r->events.begin(), r->events.end());
    send_control_reply(c, seq, Control(ctl::Ok{seq}));
    co_return DispatchOutcome{};
  }
  if (c.daemon.resources) {
    if (auto* r = request.get_if<ctl::SubscribeResource>()) {
      on_subscribe_resource(c, *r);
      co_return DispatchOutcome{};
    }
    if (auto* r = request.get_if<ctl::UnsubscribeResource>()) {
      resource::unsubscribe_resource(*c.daemon.resources, r->resource, c.client.client_id);
      send_control_reply(c, seq, Control(ctl::Ok{seq}));
      co_return DispatchOutcome{};
    }
  }
  {
    auto workspace = dispatch_workspace(request, c);
    if (co_await std::move(workspace)) co_return DispatchOutcome{};
  }
  if (c.daemon.view) {
    if (auto* r = request.get_if<ctl::PaneSplit>()) {
      auto arm = on_pane_split(c, std::move(*r));
      co_return co_await std::move(arm);
    }
    if (auto* r = request.get_if<ctl::GroupNew>()) {
      auto arm = on_group_new(c, std::move(*r));
      co_return co_await std::move(arm);
    }
    if (auto* r = request.get_if<ctl::ViewImport>()) {
      auto arm = on_view_import(c, std::move(*r));
      co_return co_await std::move(arm);
    }
    if (on_arrangement(c, request)) co_return DispatchOutcome{};
  }
  on_unserved(c, request);
  co_return DispatchOutcome{};
}

}  // namespace plaxon::daemon

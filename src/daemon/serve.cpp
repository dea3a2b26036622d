// Serve start-up: every step from entry to the first turn of the serve loop.
// The WebSocket listener lives in src/remote_relay, the tailnet supervisor in
// src/tailnet_supervisor.
#include "daemon/serve.hpp"
#include "async/task_end.hpp"
#include "log/log.hpp"
#include "remote/address.hpp"
#include "remote/origin.hpp"
#include "remote/settings.hpp"
#include "remote_relay/listener.hpp"
#include "tailnet_supervisor/supervisor.hpp"

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/manifest/catalog.hpp"
#include "arrangement/placement.hpp"
#include "arrangement/startup.hpp"
#include "daemon/decode_gate.hpp"
#include "daemon/give_back.hpp"
#include "daemon/handoff_in.hpp"
#include "daemon/handoff_out.hpp"
#include "daemon/memory_return.hpp"
#include "daemon/serve_loop.hpp"
#include "daemon/serve_steps.hpp"
#include "files/fs_watch.hpp"
#include "files/search_request.hpp"
#include "files/upload.hpp"
#include "git/status_pump.hpp"
#include "keep_awake/loop.hpp"
#include "paths/host_id.hpp"
#include "paths/paths.hpp"
#include "platform/flavour.hpp"
#include "session/files.hpp"
#include "subscriptions/status_pump.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr std::string_view kAdoptedFiles[] = {paths::kHostIdFile,    paths::kPairTokenFile,  paths::kWssBindFile,
                                              paths::kWssOriginFile, paths::kTombstonesFile, paths::kRosterFile};

// Read, with the way back armed, as the process began (main.cpp).
Result<std::optional<handoff::CarriedBlob>> read_handoff_blob(const ServeOptions& options) {
  if (!options.handoff_fd) return std::nullopt;
  PLAXON_TRY_ASSIGN(auto blob, take_handoff_blob());
  return std::optional<handoff::CarriedBlob>(std::move(blob));
}

// Panes of sessions that did not survive into this daemon show nothing.
void forget_ended_panes(const DaemonContext& daemon) {
  if (!daemon.view || !daemon.services.registry) return;
  std::vector<std::string> live;
  for (const auto& handle : daemon.services.registry->list()) live.push_back(handle.id);
  arrangement::forget_ended_sessions(*daemon.view, live);
}

// The WebSocket settings resolved, checked and persisted; none: no listener.
Result<std::optional<remote::WssSettings>> resolve_websocket_settings(const ServeOptions& options,
                                                                      const paths::Environment& env,
                                                                      bool after_handoff) {
  remote::WssOptions parsed;
  if (options.wss) {
    PLAXON_TRY_ASSIGN(parsed.wss, remote::parse_wss_addr(*options.wss));
  }
  for (const auto& text : options.wss_origin) {
    PLAXON_TRY_ASSIGN(auto origin, remote::parse_origin(text));
    parsed.wss_origin.push_back(std::move(origin));
  }
  return remote::resolve_wss_at_start(parsed, after_handoff, env);
}
// Loads "view.json" from the state directory into the daemon's view store
// and removes the panes of every session that ends.
void load_view(DaemonContext& daemon, const std::optional<fs::path>& state_dir, std::optional<protocol::View> carried) {
  std::optional<fs::path> save_path;
  if (state_dir) save_path = *state_dir / "view.json";
  auto loaded = carried ? arrangement::adopt_carried_view(std::move(*carried), save_path)
                        : arrangement::load_view(save_path, arrangement::unix_millis_now());
  daemon.view = arrangement::make_view_store(std::move(loaded), daemon.resources);
  std::weak_ptr<arrangement::ViewStore> store = daemon.view;
  daemon.services.on_session_end = [store](const session::SessionEnd& end) {
    if (auto view = store.lock()) arrangement::remove_ended_session(*view, end.info.id);
  };
}

// The tasks that live as long as the daemon serves. Each tells `finished`
// when it has ended, so a clean exit can wait until none is left suspended.
struct LongLivedTasks {
  static constexpr int kCount = 2;
  async::Sender<bool> finished;
  async::Receiver<bool> finished_rx;

  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) const {
    asio::co_spawn(executor, std::move(task),
                   [finished = finished](const std::exception_ptr&) { finished.send(true); });
  }
};

void start_status_pump(const asio::any_io_executor& executor, const DaemonContext& daemon,
                       const LongLivedTasks& tasks) {
  tasks.spawn(executor,
              subscriptions::pump_status_resource(
                  daemon.services.events->subscribe(executor, &subscriptions::feeds_status_record), daemon.resources));
}
void remove_scratch(const paths::Environment& env) {
  std::error_code ec;
  fs::remove_all(paths::socket_dir(env) / paths::kScratchDir, ec);
}

// The tombstone log of the state directory. After a handoff the carried
// sessions already run here, so a log that does not open is reported and
// an empty one kept instead.
Result<std::shared_ptr<tombstone::TombstoneLog>> open_tombstones(const Result<fs::path>& state_dir,
                                                                 const protocol::Blob* carried) {
  std::vector<std::string> carried_ids;
  if (carried)
    for (const auto& session : carried->sessions) carried_ids.push_back(session.id);
  Result<std::shared_ptr<tombstone::TombstoneLog>> tombstones =
      state_dir ? tombstone::load_tombstone_log(*state_dir, carried_ids)
                : Result<std::shared_ptr<tombstone::TombstoneLog>>(std::unexpected(state_dir.error()));
  if (tombstones || !carried) return tombstones;
  log::print(
      "plaxond: the tombstone log did not open after the handoff: {}\n"
      "plaxond: sessions are unaffected, but nothing this daemon does will be recorded — no "
      "roster, no tombstones\n"
      "plaxond: fix the state directory and hand off again; a restart would take the sessions "
      "with it\n",
      tombstones.error().to_string());
  return std::make_shared<tombstone::TombstoneLog>();
}

// The daemon's shared services and tables, before any session is in them.
DaemonContext make_context(const asio::any_io_executor& pool, const paths::Environment& env, std::string host_id,
                           std::shared_ptr<tombstone::TombstoneLog> tombstones, async::Sender<session::SessionEnd> ends,
                           async::Sender<std::string> handoff_requests) {
  DaemonContext daemon;
  daemon.services.executor = pool;
  daemon.services.registry = std::make_shared<session::SessionRegistry>();
  daemon.services.events = session::EventBroadcast::make(session::kEventBroadcastCapacity);
  daemon.services.ends = std::move(ends);
  daemon.services.tombstones = std::move(tombstones);
  daemon.services.settings = session::Settings::from_environment(env);
  daemon.host_id = std::move(host_id);
  daemon.client_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  daemon.creations = std::make_shared<CreationTracker>();
  DecodeGate::Settings gate;
  gate.give_up = daemon.services.settings.decode_give_up;
  daemon.decode_gate = std::make_shared<DecodeGate>(gate);
  tune_allocator();
  daemon.handoff_requests = std::move(handoff_requests);

  auto watches = std::make_shared<files::FsWatches>(pool);
  daemon.resources = std::make_shared<subscriptions::ResourceRegistry>(watches);
  watches->attach(daemon.resources);
  watches->set_git_refresh(git::status_refresh);
  daemon.uploads = std::make_shared<files::UploadTable>();
  daemon.searches = std::make_shared<files::SearchSemaphore>(files::SearchSemaphore::default_permits());
  return daemon;
}

// What start-up hands to the steady state: the loop's state, and what the
// end of serving still needs.
struct Serving {
  ServeState state;
  LongLivedTasks tasks;
  std::shared_ptr<files::UploadTable> uploads;
  std::shared_ptr<session::EventBroadcast> events;
  async::Sender<session::SessionEnd> ends;
  /// Taken by the session-end task once the sessions are in place.
  async::Receiver<session::SessionEnd> ends_rx;
};

// Every step of start-up that can fail, for a fresh start and for a
// handoff start alike; nothing of a carried blob is taken over yet except
// the listener, its view and its host id.
Result<Serving> prepare(const ServeInputs& inputs, const paths::Environment& env, const asio::any_io_executor& executor,
                        const protocol::Blob* carried) {
  const fs::path socket_path = paths::socket_path(env);
  // The directory the socket and the lock live in is made private before
  // anything is created in it. After a handoff the carried sessions already
  // run here, so these failures are reported instead.
  auto runtime_dir = paths::ensure_runtime_dir(env);
  if (!runtime_dir && !carried) return fail(std::move(runtime_dir.error()));
  if (!runtime_dir)
    log::print("plaxond: runtime directory check failed after the handoff: {}\n", runtime_dir.error().to_string());
  auto lock = take_serve_lock(paths::socket_dir(env));
  if (!lock && !carried) return fail(std::move(lock.error()));
  if (!lock) {
    log::print("plaxond: could not take the serve lock after the handoff: {}\n", lock.error().to_string());
    lock = proc::UniqueFd();
  }

  for (const auto name : kAdoptedFiles) paths::adopt_state_file(name, env);

  auto bound = carried ? adopt_carried_listener(carried->listener_fd) : bind_daemon_socket(socket_path);
  if (!bound) return fail(std::move(bound.error()));
  auto listener = std::make_shared<Acceptor>(executor);
  boost::system::error_code ec;
  listener->assign(asio::local::stream_protocol(), bound->release(), ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("binding {}", socket_path.string())));
  // Before the sessions take what descriptors there are.
  proc::UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  auto websocket = resolve_websocket_settings(inputs.options, env, carried != nullptr);
  if (!websocket) return fail(std::move(websocket.error()));

  Result<std::string> host_id = carried ? Result<std::string>(carried->host_id) : paths::ensure_host_id(env);
  if (!host_id) return fail(std::move(host_id.error()));
  if (!carried) remove_scratch(env);

  auto state_dir = paths::state_dir(env);
  auto tombstones = open_tombstones(state_dir, carried);
  if (!tombstones) return fail(std::move(tombstones.error()));

  auto [ends_tx, ends_rx] = async::make_channel<session::SessionEnd>(inputs.pool);
  auto [handoff_tx, handoff_rx] = async::make_channel<std::string>(executor);
  DaemonContext daemon = make_context(inputs.pool, env, *host_id, *tombstones, ends_tx, std::move(handoff_tx));
  std::optional<protocol::View> carried_view;
  if (carried) carried_view = carried->view;
  if (!state_dir) log::print("plaxond: the view will not be saved: {}\n", state_dir.error().to_string());
  load_view(daemon, state_dir ? std::optional<fs::path>(*state_dir) : std::nullopt, std::move(carried_view));
  // Read once for the daemon's life; a broken user manifest is logged here.
  (void)agent::shared_agent_catalog();
  // Written now, before any connection is served, so that creating a zsh
  // session finds it in place instead of writing it on a lane.
  (void)session::prepare_zsh_integration();
  auto [finished_tx, finished_rx] = async::make_channel<bool>(executor);
  LongLivedTasks tasks{std::move(finished_tx), std::move(finished_rx)};
  start_status_pump(inputs.pool, daemon, tasks);

  if (!carried) log::print("plaxond listening on {}\n", socket_path.string());
  const remote_relay::RelayLimits relay{.send_stall = daemon.services.settings.wss_send_stall};
  std::shared_ptr<remote_relay::WssListener> websocket_listener;
  if (*websocket) {
    auto started = remote_relay::start_wss_listener(inputs.pool, **websocket, carried != nullptr, socket_path, relay);
    if (!started) return fail(std::move(started.error()));
    websocket_listener = std::move(*started);
  }
  auto tailnet = tailnet_supervisor::start_supervisor(inputs.pool, socket_path, {.relay = relay});
  // Only the macOS rules act on the keep-awake switch; the task lives until
  // the event broadcast closes.
  if (inputs.keep_awake && platform::macos())
    asio::co_spawn(inputs.pool, keep_awake::keep_awake_loop(daemon.services),
                   async::LogShortage{"the keep-awake task"});

  Serving serving{
      .state = ServeState{
          .socket_path = socket_path,
          .lock = std::move(*lock),
          .listener = std::move(listener),
          .spare = std::move(spare),
          .identity = socket_identity(socket_path),
          .handoff_requests = std::move(handoff_rx),
          .daemon = std::move(daemon),
          .pool = inputs.pool,
          .stop_remote_access =
              [websocket_listener, tailnet] {
                remote_relay::stop_wss_listener(websocket_listener);
                tailnet_supervisor::request_stop(tailnet);
              },
          .await_tailnet = [tailnet] { return tailnet_supervisor::stop_supervisor(tailnet, kTailnetStopLimit); },
          .serving = nullptr},
      .tasks = std::move(tasks),
      .uploads = nullptr,
      .events = nullptr,
      .ends = ends_tx,
      .ends_rx = std::move(ends_rx)};
  serving.uploads = serving.state.daemon.uploads;
  serving.events = serving.state.daemon.services.events;
  return serving;
}

// The sessions are in place: their ends are recorded from here on.
void start_ending_sessions(Serving& serving, const ServeInputs& inputs) {
  forget_ended_panes(serving.state.daemon);
  serving.tasks.spawn(inputs.pool,
                      session::record_session_end(serving.state.daemon.services, std::move(serving.ends_rx)));
}

Result<Serving> fresh_start(const ServeInputs& inputs, const paths::Environment& env,
                            const asio::any_io_executor& executor) {
  PLAXON_TRY_ASSIGN(Serving serving, prepare(inputs, env, executor, nullptr));
  start_ending_sessions(serving, inputs);
  serving.state.serving = inputs.serving;
  return serving;
}

// A failed step of a start with --handoff: every session goes back to the
// image that handed them over, untouched; the error, when they cannot.
Error give_back_or_lose(Error why) {
  (void)log::flush();
  Error lost = give_back_now(why);
  return std::move(why).context(fmt::format("{}; the sessions it was handed are lost", lost.to_string()));
}

// A start with --handoff: the way back was armed before anything else, and
// it holds through every step that can fail, the sessions' starts among
// them; it is disarmed only once the loop accepts connections, before any
// session has read or written its terminal (their lanes are held until
// then). A failure or a hang before that gives every session back.
Result<Serving> adoption(const ServeInputs& inputs, const paths::Environment& env,
                         const asio::any_io_executor& executor, handoff::CarriedBlob carried) {
  const std::optional<std::string> given_back = carried.blob.given_back_because;
  const std::string from_build = carried.blob.from_build;
  auto started = [&]() -> Result<std::pair<Serving, AdoptedSessions>> {
    try {
      PLAXON_TRY(start_fault(StartPoint::before_prepare));
      PLAXON_TRY_ASSIGN(Serving serving, prepare(inputs, env, executor, &carried.blob));
      PLAXON_TRY(start_fault(StartPoint::prepared));
      PLAXON_TRY_ASSIGN(AdoptedSessions adopted,
                        adopt_carried_sessions(serving.state.daemon, carried_starts(carried), give_back_armed()));
      start_ending_sessions(serving, inputs);
      return std::pair{std::move(serving), std::move(adopted)};
    } catch (const std::exception& e) {
      return fail("{}", e.what());
    }
  }();
  if (!started) return fail(give_back_or_lose(std::move(started.error())));
  auto& [serving, adopted_sessions] = *started;
  // Told from the first hello this image answers.
  if (given_back) note_handoff_failure(given_back_text(*given_back, adopted_sessions));
  auto adopted = std::make_shared<AdoptedSessions>(std::move(adopted_sessions));
  serving.state.serving = [daemon = serving.state.daemon, adopted, from_build, given_back,
                           serve = inputs.serving](async::Sender<int> stops) {
    disarm_give_back();
    run_adopted_sessions(daemon, std::move(*adopted), from_build, given_back);
    if (serve) serve(std::move(stops));
  };
  return std::move(serving);
}

// The steady state: the serve loop, then the end of serving.
asio::awaitable<Status> serve_until_stopped(Serving serving) {
  const auto uploads = serving.uploads;
  const auto events = serving.events;
  const auto ends = serving.ends;
  LongLivedTasks tasks = std::move(serving.tasks);
  serving.ends = {};
  auto looping = serve_loop(std::move(serving.state));
  Status served = co_await std::move(looping);
  // Uploads do not outlive the daemon: their dot files go with it.
  uploads->discard_all();
  if (served) {
    // The session-end task and the status pump end here rather than stay
    // suspended to the exit, kept only by the wake-up each waits on.
    events->close();
    ends.close();
    for (int left = LongLivedTasks::kCount; left > 0; --left)
      if (!co_await tasks.finished_rx.receive()) break;
  }
  co_return served;
}

}  // namespace

asio::awaitable<Status> daemon_serve(ServeInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  const paths::Environment env = paths::Environment::current();
  redirect_log_if_detached(env);
  auto read_blob = read_handoff_blob(inputs.options);
  if (!read_blob) co_return Status(std::unexpected(std::move(read_blob.error())));
  auto started =
      *read_blob ? adoption(inputs, env, executor, std::move(**read_blob)) : fresh_start(inputs, env, executor);
  if (!started) co_return Status(std::unexpected(std::move(started.error())));
  auto serving = serve_until_stopped(std::move(*started));
  co_return co_await std::move(serving);
}

}  // namespace plaxon::daemon

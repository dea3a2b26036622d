// Serve start-up: every step from entry to the first turn of the serve loop.
// Steps that belong to later work (the handoff blob, WebSocket listener,
// carried sessions, tailnet supervisor) are named no-op steps here.
#include "daemon/serve.hpp"
#include "wss/address.hpp"
#include "wss/origin.hpp"
#include "wss/settings.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "daemon/serve_loop.hpp"
#include "daemon/serve_steps.hpp"
#include "paths/host_id.hpp"
#include "paths/paths.hpp"
#include "resource/status_pump.hpp"
#include "tombstone/tombstone_log.hpp"
#include "view/startup.hpp"
#include "view/placement.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr std::string_view kAdoptedFiles[] = {paths::kHostIdFile,    paths::kPairTokenFile,
                                              paths::kWssBindFile,   paths::kWssOriginFile,
                                              paths::kTombstonesFile, paths::kRosterFile};

Status read_handoff_blob(const ServeOptions& options) {
  if (!options.handoff_fd) return {};
  return fail(Error("adopting a handoff is not available in this build")
                  .context("reading the handoff blob"));
}

// The listener itself is not built yet: the settings are resolved, checked
// and persisted, and a resolved listener is reported as unavailable.
Status resolve_websocket_settings(const ServeOptions& options, const paths::Environment& env) {
  wss::WssOptions parsed;
  if (options.wss) {
    PLAXON_TRY_ASSIGN(parsed.wss, wss::parse_wss_addr(*options.wss));
  }
  for (const auto& text : options.wss_origin) {
    PLAXON_TRY_ASSIGN(auto origin, wss::parse_origin(text));
    parsed.wss_origin.push_back(std::move(origin));
  }
  PLAXON_TRY_ASSIGN(auto settings, wss::resolve_wss_at_start(parsed, false, env));
  if (settings)
    fmt::print(stderr, "plaxond: wss: the WebSocket listener is not available in this build\n");
  return {};
}
// Loads "view.json" from the state directory into the daemon's view store
// and removes the panes of every session that ends.
void load_view(DaemonContext& daemon, const std::optional<fs::path>& state_dir) {
  std::optional<fs::path> save_path;
  if (state_dir) save_path = *state_dir / "view.json";
  auto loaded = view::load_view(save_path, view::unix_millis_now());
  daemon.view = view::make_view_store(std::move(loaded), daemon.resources);
  std::weak_ptr<view::ViewStore> store = daemon.view;
  daemon.services.on_session_end = [store](const session::SessionEnd& end) {
    if (auto view = store.lock()) view::remove_ended_session(*view, end.info.id);
  };
}

void start_status_pump(const asio::any_io_executor& executor, const DaemonContext& daemon) {
  asio::co_spawn(executor,
                 resource::pump_status_resource(daemon.services.events->subscribe(executor),
                                                daemon.resources),
                 asio::detached);
}
void adopt_carried_sessions() {}
void start_tailnet_supervisor() {}

void remove_scratch(const paths::Environment& env) {
  std::error_code ec;
  fs::remove_all(paths::socket_dir(env) / paths::kScratchDir, ec);
}

}  // namespace

asio::awaitable<Status> daemon_serve(ServeInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  const paths::Environment env = paths::Environment::current();

  redirect_log_if_detached(env);
  raise_fd_limit();
  const fs::path socket_path = paths::socket_path(env);
  if (auto blob = read_handoff_blob(inputs.options); !blob) co_return blob;

  // The directory the socket and the lock live in is made private before
  // anything is created in it.
  auto runtime_dir = paths::ensure_runtime_dir(env);
  if (!runtime_dir) co_return Status(std::unexpected(std::move(runtime_dir.error())));
  auto lock = take_serve_lock(paths::socket_dir(env));
  if (!lock) co_return Status(std::unexpected(std::move(lock.error())));

  for (const auto name : kAdoptedFiles) paths::adopt_state_file(name, env);

  auto bound = bind_daemon_socket(socket_path);
  if (!bound) co_return Status(std::unexpected(std::move(bound.error())));
  auto listener = std::make_shared<Acceptor>(executor);
  boost::system::error_code ec;
  listener->assign(asio::local::stream_protocol(), bound->release(), ec);
  if (ec)
    co_return Status(fail(Error::io(ec).context(fmt::format("binding {}", socket_path.string()))));

  auto websocket = resolve_websocket_settings(inputs.options, env);
  if (!websocket) co_return Status(std::unexpected(std::move(websocket.error())));

  auto host_id = paths::ensure_host_id(env);
  if (!host_id) co_return Status(std::unexpected(std::move(host_id.error())));
  remove_scratch(env);

  auto state_dir = paths::state_dir(env);
  if (!state_dir) co_return Status(std::unexpected(std::move(state_dir.error())));
  auto tombstones = tombstone::load_tombstone_log(*state_dir, {});
  if (!tombstones) co_return Status(std::unexpected(std::move(tombstones.error())));

  auto [ends_tx, ends_rx] = async::make_channel<session::SessionEnd>(inputs.pool);
  auto [handoff_tx, handoff_rx] = async::make_channel<std::string>(executor);
  DaemonContext daemon;
  daemon.services.executor = inputs.pool;
  daemon.services.registry = std::make_shared<session::SessionRegistry>();
  daemon.services.events = session::EventBroadcast::make(session::kEventBroadcastCapacity);
  daemon.services.ends = ends_tx;
  daemon.services.tombstones = *tombstones;
  daemon.host_id = *host_id;
  daemon.client_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  daemon.creations = std::make_shared<CreationTracker>();
  daemon.handoff_requests = std::move(handoff_tx);

  daemon.resources = std::make_shared<resource::ResourceRegistry>();
  load_view(daemon, *state_dir);
  start_status_pump(inputs.pool, daemon);
  adopt_carried_sessions();
  asio::co_spawn(inputs.pool, session::record_session_end(daemon.services, std::move(ends_rx)),
                 asio::detached);
  ends_tx.reset();

  fmt::print(stderr, "plaxond listening on {}\n", socket_path.string());
  start_tailnet_supervisor();

  auto signals = std::make_shared<asio::signal_set>(executor);
  signals->add(SIGTERM, ec);
  if (ec) co_return Status(fail(Error::io(ec).context("installing SIGTERM handler")));
  signals->add(SIGINT, ec);
  if (ec) co_return Status(fail(Error::io(ec).context("waiting for SIGINT")));
  if (inputs.signals_installed) inputs.signals_installed();

  ServeState state{.socket_path = socket_path,
                   .lock = std::move(*lock),
                   .listener = std::move(listener),
                   .identity = socket_identity(socket_path),
                   .signals = std::move(signals),
                   .handoff_requests = std::move(handoff_rx),
                   .daemon = std::move(daemon),
                   .pool = inputs.pool};
  auto looping = serve_loop(std::move(state));
  co_return co_await std::move(looping);
}

}  // namespace plaxon::daemon

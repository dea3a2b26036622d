#include "daemon/create.hpp"

#include <functional>

#include <fmt/core.h>

#include "arrangement/placement.hpp"
#include "session/mailbox.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace {

std::vector<std::string> ended_ids_named(const DaemonContext& daemon, const std::string& name) {
  std::vector<std::string> ids;
  if (!daemon.services.tombstones) return ids;
  for (const auto& tombstone : daemon.services.tombstones->list_tombstones())
    if (tombstone.name == name) ids.push_back(tombstone.id);
  return ids;
}

}  // namespace

boost::asio::awaitable<std::expected<CreatedSession, CreateFailure>> create_and_place(DaemonContext daemon,
                                                                                      protocol::CreateSpec spec,
                                                                                      Placement placement) {
  using R = std::expected<CreatedSession, CreateFailure>;
  std::optional<arrangement::CreatePlan> plan;
  if (daemon.view) {
    auto prepared = arrangement::prepare_create(
        *daemon.view, spec,
        placement == Placement::strict ? arrangement::Strictness::strict : arrangement::Strictness::lenient);
    if (!prepared)
      co_return R(
          std::unexpected(CreateFailure{prepared.error().code, prepared.error().message, prepared.error().retryable}));
    plan = std::move(*prepared);
  } else if (spec.place && spec.place->project) {
    // Without a view no project can be found.
    if (placement == Placement::strict)
      co_return R(std::unexpected(CreateFailure{protocol::ErrorCode::not_found,
                                                fmt::format("no such project: {}", *spec.place->project), false}));
    spec.place->project.reset();
  }
  // Both creations that come here recreate by name.
  std::vector<std::string> ended;
  if (plan && spec.name) ended = ended_ids_named(daemon, *spec.name);
  CreationScope in_flight(daemon.creations);
  // Placed in the hand-over to the lasting thread that starts the session,
  // so "view.json" is being written while the roster entry is made; the
  // reply waits for both files.
  std::optional<std::string> pane;
  std::function<void(const std::string&)> place;
  if (plan)
    place = [&](const std::string& started) {
      pane = arrangement::place_created_session(*daemon.view, *plan, started, ended);
    };
  auto id = session::spawn_session(daemon.services, spec, place);
  if (!id)
    co_return R(std::unexpected(CreateFailure{protocol::ErrorCode::create_failed, id.error().to_string(), false}));
  std::move_only_function<boost::asio::awaitable<void>()> view_saved;
  if (plan) view_saved = [view = daemon.view] { return view->saved(); };
  auto recorded = session::record_live_session(daemon.services, *id, std::move(view_saved));
  co_await std::move(recorded);
  // A session that slipped in while shutdown began gets the same stop.
  if (daemon.services.registry->draining()) {
    if (auto handle = daemon.services.registry->lookup(*id))
      session::send_session_command(*handle, session::command::Kill{protocol::EndReason::daemon_stopped});
  }
  co_return R(CreatedSession{*id, std::move(pane)});
}

}  // namespace plaxon::daemon

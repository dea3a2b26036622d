#include "daemon/create.hpp"

#include <fmt/core.h>

namespace plaxon::daemon {

boost::asio::awaitable<std::expected<CreatedSession, CreateFailure>> create_and_place(
    DaemonContext daemon, protocol::CreateSpec spec, Placement placement) {
  using R = std::expected<CreatedSession, CreateFailure>;
  // No view is kept yet, so it holds no project.
  if (spec.place && spec.place->project) {
    if (placement == Placement::strict)
      co_return R(std::unexpected(CreateFailure{protocol::ErrorCode::not_found,
                                                fmt::format("no such project: {}", *spec.place->project),
                                                false}));
    spec.place->project.reset();
  }
  CreationScope in_flight(daemon.creations);
  auto id = session::spawn_session(daemon.services, spec);
  if (!id)
    co_return R(std::unexpected(
        CreateFailure{protocol::ErrorCode::create_failed, id.error().to_string(), false}));
  auto recorded = session::record_live_session(daemon.services, *id);
  co_await std::move(recorded);
  // A session that slipped in while shutdown began gets the same stop.
  if (daemon.services.registry->draining()) {
    if (auto handle = daemon.services.registry->lookup(*id))
      session::send_session_command(*handle,
                                    session::command::Kill{protocol::EndReason::daemon_stopped});
  }
  co_return R(CreatedSession{*id, std::nullopt});
}

}  // namespace plaxon::daemon

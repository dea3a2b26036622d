// The roster entry of a new session and the daemon's session-end task.
#include <fmt/core.h>

#include "async/broadcast.hpp"
#include "log/log.hpp"
#include "session/files.hpp"
#include "session/mailbox.hpp"
#include "session/services.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::session {

namespace asio = boost::asio;

asio::awaitable<void> record_live_session(SessionServices services, std::string id,
                                          std::move_only_function<asio::awaitable<void>()> also_saved) {
  auto handle = services.registry->lookup(id);
  if (!handle) {
    if (also_saved) co_await also_saved();
    co_return;
  }
  // The entry was made when the session started (spawn_session), and its
  // write asked for; creations close together share a write, which the
  // caller's reply and the event wait for.
  // The creation's answer waits for this; a session that cannot answer in
  // time is announced with what is known of it.
  auto asked = co_await request_session_info_within(*handle, kAnswerLimit);
  std::optional<protocol::SessionInfo> info = std::move(asked.info);
  if (asked.late) info = known_session_info(*handle, services.tombstones.get());
  if (info && services.tombstones) co_await services.tombstones->saved();
  if (also_saved) co_await also_saved();
  if (services.events) services.events->publish(protocol::event::Roster{id, "created", info});
}

namespace {

protocol::EndReason final_reason(const SessionEnd& end) {
  if (!end.end_cell) return end.reason;
  std::lock_guard lock(end.end_cell->mutex);
  if (end.end_cell->end_reason <= static_cast<std::uint8_t>(protocol::EndReason::daemon_lost))
    return static_cast<protocol::EndReason>(end.end_cell->end_reason);
  return end.reason;
}

// Whether the tombstone is new (and a write of it was asked for).
bool bury(const SessionServices& services, const SessionEnd& end) {
  if (!services.tombstones) return false;
  const protocol::SessionInfo& info = end.info;
  protocol::Tombstone t;
  t.id = info.id;
  t.name = info.name;
  t.cwd = info.cwd;
  t.command = info.command;
  t.reason = end.reason;
  t.exit_status = end.exit_status;
  t.created_unix = info.created_unix;
  t.ended_unix = tombstone::unix_now();
  t.agent_id = info.agent_id;
  t.title = info.title;
  t.status = info.status;
  t.child_executable_replaced = info.child_executable_replaced;
  if (!services.tombstones->bury(t)) return false;
  services.tombstones->write_soon("could not record session end");
  return true;
}

// What follows the end of a session once its tombstone is saved: its panes
// go, its scratch directory goes, it leaves the registry, and "removed" is
// published.
void announce_end(const SessionServices& services, const SessionEnd& end) {
  if (services.on_session_end) services.on_session_end(end);
  remove_scratch_dir(end.info.id);
  bool removed = false;
  if (end.end_cell) {
    removed = services.registry->remove_if_same(SessionHandle{end.info.id, {}, end.end_cell, 0});
  } else if (auto handle = services.registry->lookup(end.info.id)) {
    removed = services.registry->remove_if_same(*handle);
  }
  if (removed && services.events)
    services.events->publish(protocol::event::Roster{end.info.id, "removed", std::nullopt});
}

}  // namespace

// The ends that arrived together are buried together and share one write of
// the tombstones, which has finished before anything tells of them.
asio::awaitable<void> record_session_end(SessionServices services, async::Receiver<SessionEnd> ends) {
  while (auto received = co_await ends.receive()) {
    std::vector<SessionEnd> batch;
    batch.push_back(std::move(*received));
    while (auto more = ends.try_receive()) batch.push_back(std::move(*more));
    bool buried = false;
    for (auto& end : batch) {
      end.reason = final_reason(end);
      buried = bury(services, end) || buried;
    }
    if (buried) co_await services.tombstones->saved();
    for (const auto& end : batch) announce_end(services, end);
  }
}

}  // namespace plaxon::session

// What sessions need of the daemon, and the daemon's entry points into them:
// creation, the roster entry of a new session, and the session-end task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "protocol/session_records.hpp"
#include "session/registry.hpp"
#include "session/settings.hpp"

namespace plaxon::tombstone {
class TombstoneLog;
}

namespace plaxon::session {

/// What a session task hands to the session-end task when its child is gone.
struct SessionEnd {
  protocol::SessionInfo info;
  std::int32_t exit_status = -1;
  protocol::EndReason reason = protocol::EndReason::exited;
  /// The ended session's end cell: identifies its registry entry (an id
  /// drawn again later belongs to another entry) and holds a Kill's reason.
  std::shared_ptr<EndCell> end_cell;
};

/// The daemon's shared state as far as sessions use it. Built once by serve
/// start-up; every member is shared, so copies are cheap.
struct SessionServices {
  boost::asio::any_io_executor executor;
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<EventBroadcast> events;
  async::Sender<SessionEnd> ends;
  std::shared_ptr<tombstone::TombstoneLog> tombstones;
  /// Called by the session-end task after burying a session (the view
  /// removes a killed session's panes); may be empty.
  std::function<void(const SessionEnd&)> on_session_end;
  /// Read once from the environment at start-up.
  Settings settings;
};

/// Creates and registers a session; returns its id. Errors carry the
/// failed step ("daemon is draining", "openpty failed: …", …). The registry
/// lock is held only to reserve the id and to insert the handle; a child
/// whose later set-up fails is killed and reaped. The started session is
/// entered in the roster, whose write is asked for. `started`, when given,
/// runs on the lasting thread (session/lasting.hpp) once the session is
/// registered, in the same hand-over that starts it.
Result<std::string> spawn_session(const SessionServices& services, const protocol::CreateSpec& spec,
                                  const std::function<void(const std::string& id)>& started = {});

/// Publishes a just-created session once the roster holding it is saved and
/// `also_saved` (when given) has returned.
boost::asio::awaitable<void> record_live_session(
    SessionServices services, std::string id,
    std::move_only_function<boost::asio::awaitable<void>()> also_saved = nullptr);

/// The daemon's single session-end task: buries each ended session in
/// arrival order until the channel closes.
boost::asio::awaitable<void> record_session_end(SessionServices services, async::Receiver<SessionEnd> ends);

}  // namespace plaxon::session

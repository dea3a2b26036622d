// Sending commands to a session task and asking it for its record; the
// handle's end-cell checks.
#include "session/mailbox.hpp"

#include <signal.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "proc/spawn.hpp"

namespace plaxon::session {

bool send_session_command(const SessionHandle& handle, SessionCommand command) {
  if (auto* kill = std::get_if<command::Kill>(&command); kill && handle.end) {
    std::lock_guard lock(handle.end->mutex);
    if (handle.end->end_reason == 255) handle.end->end_reason = static_cast<std::uint8_t>(kill->reason);
  }
  return handle.commands && handle.commands->sender.send(std::move(command));
}

bool child_reaped(const SessionHandle& handle) {
  if (!handle.end) return false;
  std::lock_guard lock(handle.end->mutex);
  return handle.end->child_reaped;
}

bool signal_unreaped_child(const SessionHandle& handle, int signal) {
  if (!handle.end || handle.pid <= 0) return false;
  std::lock_guard lock(handle.end->mutex);
  if (handle.end->child_reaped) return false;
  return static_cast<bool>(proc::kill_group(handle.pid, signal));
}

boost::asio::awaitable<std::optional<protocol::SessionInfo>> request_session_info(const SessionHandle& handle,
                                                                                  bool fresh_foreground) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = async::OneShot<protocol::SessionInfo>::make(executor);
  if (!apply_session_command(handle, command::Info{std::move(reply), fresh_foreground})) co_return std::nullopt;
  co_return co_await answer.receive();
}

boost::asio::awaitable<std::vector<protocol::SessionInfo>> request_session_infos(std::vector<SessionHandle> handles,
                                                                                 bool fresh_foreground) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // One reply channel for all: each command holds a copy of its sender, so
  // the channel closes once every session has answered or dropped its
  // command (it ended, or was carried away).
  auto [reply, answers] = async::make_channel<protocol::SessionInfo>(executor);
  std::vector<protocol::SessionInfo> infos;
  infos.reserve(handles.size());
  auto take = [&] {
    while (auto info = answers.try_receive()) infos.push_back(std::move(*info));
  };
  // Most answer at once, on this thread; taken as they come, the channel's
  // queue never grows.
  for (const auto& handle : handles) {
    apply_session_command(handle, command::Info{reply, fresh_foreground});
    take();
  }
  reply.reset();
  for (;;) {
    take();
    if (answers.finished()) break;
    co_await answers.ready();
  }
  // Answers come in as sessions give them; ids are unique, so the order is total.
  std::sort(infos.begin(), infos.end(), [](const protocol::SessionInfo& a, const protocol::SessionInfo& b) {
    return a.created_unix != b.created_unix ? a.created_unix < b.created_unix : a.id < b.id;
  });
  co_return infos;
}

}  // namespace plaxon::session

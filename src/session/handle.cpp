// Sending commands to a session task and asking it for its record; the
// handle's end-cell checks.
#include "session/mailbox.hpp"

#include <signal.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "proc/spawn.hpp"
#include "session/registry.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::session {

bool send_session_command(const SessionHandle& handle, SessionCommand command) {
  // The reason is recorded before the command is queued, so the session task finds it when it
  // handles the kill. The command must also still be whole here, since sending moves it.
  if (auto* kill = std::get_if<command::Kill>(&command); kill && handle.end) {
    std::lock_guard lock(handle.end->mutex);
    // The first reason stays: a second Kill with another reason finds a value other than 255 and
    // changes nothing.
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
  // To the system's kill call, group 0 is the caller's own group, so a pid that was never set must
  // not get that far.
  if (!handle.end || handle.pid <= 0) return false;
  // The lock covers the signal as well as the check. Released in between, it would let the child
  // be reaped and its group id reused before the signal went out.
  std::lock_guard lock(handle.end->mutex);
  if (handle.end->child_reaped) return false;
  return static_cast<bool>(proc::kill_group(handle.pid, signal));
}

// Waits without a time limit; request_session_info_within is the form for callers that a slow
// session must not hold up.
boost::asio::awaitable<std::optional<protocol::SessionInfo>> request_session_info(const SessionHandle& handle,
                                                                                  bool fresh_foreground) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = async::OneShot<protocol::SessionInfo>::make(executor);
  if (!apply_session_command(handle, command::Info{std::move(reply), fresh_foreground})) co_return std::nullopt;
  co_return co_await answer.receive();
}

namespace {

// Answers come in as sessions give them; ids are unique, so the order is total.
void sort_oldest_first(std::vector<protocol::SessionInfo>& infos) {
  std::sort(infos.begin(), infos.end(), [](const protocol::SessionInfo& a, const protocol::SessionInfo& b) {
    // The id decides between sessions created in the same second, so repeated requests list them
    // in the same order.
    return a.created_unix != b.created_unix ? a.created_unix < b.created_unix : a.id < b.id;
  });
}

}  // namespace

boost::asio::awaitable<InfoAnswer> request_session_info_within(const SessionHandle& handle,
                                                               std::chrono::milliseconds limit, bool fresh_foreground) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = async::OneShot<protocol::SessionInfo>::make(executor);
  if (!apply_session_command(handle, command::Info{std::move(reply), fresh_foreground})) co_return InfoAnswer{};
  // An answer given during the call above is already here and needs no timer. Otherwise a false
  // race means that the limit passed first.
  if (!answer.ready_now() && !co_await async::race(limit, answer.ready())) co_return InfoAnswer{std::nullopt, true};
  // Being ready can also mean that the reply channel closed unanswered; `info` is then empty with
  // `late` false, which stands for an ended session.
  co_return InfoAnswer{answer.try_receive(), false};
}

boost::asio::awaitable<GatheredInfos> request_session_infos(std::vector<SessionHandle> handles,
                                                            std::chrono::milliseconds limit, bool fresh_foreground) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // One deadline serves all the sessions, and the time spent asking them counts towards it.
  const auto until = std::chrono::steady_clock::now() + limit;
  // One reply channel for all: each command holds a copy of its sender, so
  // the channel closes once every session has answered or dropped its
  // command (it ended, or was carried away).
  auto [reply, answers] = async::make_channel<protocol::SessionInfo>(executor);
  GatheredInfos gathered;
  gathered.answered.reserve(handles.size());
  auto take = [&] {
    while (auto info = answers.try_receive()) gathered.answered.push_back(std::move(*info));
  };
  // Most answer at once, on this thread; taken as they come, the channel's
  // queue never grows. Those that dropped the command have ended.
  std::vector<bool> asked(handles.size(), false);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // A session that refused the command is not marked as asked, so it is never reported as late.
    asked[i] = apply_session_command(handles[i], command::Info{reply, fresh_foreground});
    take();
  }
  // This function's own sender has to go too; while it lived, the channel could not close and the
  // loop would always run to the limit.
  reply.reset();
  for (;;) {
    take();
    if (answers.finished()) {
      sort_oldest_first(gathered.answered);
      co_return gathered;
    }
    // Rounds up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and end the wait
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !co_await async::race(left, answers.ready())) break;
  }
  // Takes in answers that arrived as the limit passed, before anyone is counted as late.
  take();
  // The limit passed: the sessions asked that have not answered.
  std::vector<std::string_view> answered;
  // These are views into the ids in gathered.answered, so that vector must not be changed or
  // sorted until the search below is done.
  answered.reserve(gathered.answered.size());
  for (const auto& info : gathered.answered) answered.push_back(info.id);
  std::sort(answered.begin(), answered.end());
  for (std::size_t i = 0; i < handles.size(); ++i)
    if (asked[i] && !std::binary_search(answered.begin(), answered.end(), std::string_view(handles[i].id)))
      gathered.late.push_back(std::move(handles[i]));
  // Sorting moves the strings the views point into, which is why it comes after the search.
  sort_oldest_first(gathered.answered);
  co_return gathered;
}

protocol::SessionInfo known_session_info(const SessionHandle& handle, const tombstone::TombstoneLog* roster) {
  protocol::SessionInfo info;
  info.id = handle.id;
  info.name = handle.name;
  info.pid = handle.pid;
  info.alive = true;
  if (roster)
    for (auto& entry : roster->roster_entries()) {
      if (entry.id != handle.id) continue;
      info.cwd = std::move(entry.cwd);
      info.command = std::move(entry.command);
      info.created_unix = entry.created_unix;
      info.agent_id = std::move(entry.agent_id);
      info.title = std::move(entry.title);
      // An entry without a status leaves the one a new SessionInfo starts with.
      if (!entry.status.empty()) info.status = std::move(entry.status);
      break;
    }
  return info;
}

std::vector<protocol::SessionInfo> answered_or_known(GatheredInfos gathered, const SessionRegistry& registry,
                                                     const tombstone::TombstoneLog* roster) {
  std::vector<protocol::SessionInfo> infos = std::move(gathered.answered);
  // A session may have left the registry since it was counted as late; it is then dropped rather
  // than shown as alive.
  for (const auto& handle : gathered.late)
    if (registry.lookup(handle.id)) infos.push_back(known_session_info(handle, roster));
  // The answers come already sorted, so a new sort is needed only when late sessions may have been
  // appended.
  if (!gathered.late.empty()) sort_oldest_first(infos);
  return infos;
}

}  // namespace plaxon::session

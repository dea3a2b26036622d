// Serving a snapshot the terminal model built for one attachment: the
// scrollback cut into "H" chunks, the "S" item for the client's rendering,
// "ready" (and "stream_position" for terminal streams), then the output and
// messages held behind the barrier. Failures take the paths of
// snapshots.cpp.
#include <fmt/core.h>

#include "session/core.hpp"

#include "log/log.hpp"

namespace plaxon::session {

namespace {

/// Largest native snapshot whose "S" frame fits one 16 MiB frame.
constexpr std::size_t kMaxNativeSnapshot = 16711666;

using HistoryQueue = std::deque<std::shared_ptr<const protocol::Bytes>>;

/// The scrollback stage: the "H" payloads, or none when there is nothing to
/// send (failures are logged).
HistoryQueue history_stage(const model::VtSnapshot& snap, const std::string& client, const std::string& session) {
  HistoryQueue queue;
  if (!snap.history) return queue;
  if (auto* error = std::get_if<std::string>(&*snap.history)) {
    log::print("plaxond: scrollback capture unavailable for client {} in session {}: {}\n", client, session, *error);
    return queue;
  }
  const auto& rows = std::get<model::HistoryRows>(*snap.history);
  if (rows.rows.size() < rows.total)
    log::print("plaxond: scrollback stage for client {} in session {} truncated from {} to {} rows at {} MiB\n", client,
               session, rows.total, rows.rows.size(), 1);
  protocol::HistoryChunker chunker(snap.grid.cols, rows.rows);
  for (;;) {
    auto next = chunker.next();
    if (!next) {
      log::print("plaxond: scrollback stage unavailable for client {} in session {}: {}\n", client, session,
                 next.error().to_string());
      return {};
    }
    if (!*next) break;
    queue.push_back(std::make_shared<const protocol::Bytes>(std::move(**next)));
  }
  return queue;
}

}  // namespace

void SessionCore::serve_snapshot(model::VtSnapshot snap) {
  const std::string id = snap.ticket.client_id;
  const std::uint64_t seq = snap.ticket.request_id;
  AttachedClient* client = find(id);
  if (!client || !client->barrier || client->barrier->seq != seq) return;
  if (client->barrier->overflowed) {
    // Output after this snapshot was dropped: it is stale before it is sent.
    client->behind = true;
    return catch_up(Clock::now());
  }
  if (snap.error) return serve_snapshot_failure(id, seq, *snap.error);
  const Rendering rendering = client->rendering;
  if (rendering == Rendering::vt_stream) {
    std::optional<std::string> refusal;
    if (!paste_.modes_known())
      refusal = "the program's input modes did not survive a handoff";
    else if (!snap.native)
      refusal = "the native snapshot could not be encoded";
    else if (snap.native->size() >= kMaxNativeSnapshot)
      refusal = fmt::format("the native snapshot is {} bytes, more than one frame carries", snap.native->size());
    if (refusal) return serve_snapshot_failure(id, seq, *refusal);
  }
  if (rendering == Rendering::snapshots)
    if (auto* error = std::get_if<std::string>(&snap.vt)) return serve_snapshot_failure(id, seq, *error);

  HistoryQueue history = history_stage(snap, id, identity_.id);
  protocol::SnapshotPayload payload;
  payload.title = snap.grid.title.value_or(title_.value_or(""));
  payload.rows = snap.grid.rows;
  payload.cols = snap.grid.cols;
  payload.cursor_x = snap.grid.cursor_x;
  payload.cursor_y = snap.grid.cursor_y;
  payload.alt_screen = snap.grid.active_screen == 1;
  if (rendering == Rendering::grid) payload.cells = std::move(snap.grid.cells);
  if (rendering != Rendering::grid)
    if (auto* vt = std::get_if<protocol::Bytes>(&snap.vt)) payload.vt = std::move(*vt);
  if (rendering == Rendering::vt_stream) payload.native = std::move(snap.native);

  Barrier barrier = std::move(*client->barrier);
  client->barrier.reset();
  std::uint64_t held_bytes = 0;
  for (const auto& held : barrier.held_chunks) held_bytes += held.bytes->size();
  bool alive = client->output.send(output::Snapshot{std::move(payload)}) &&
               client->output.send(output::Event{protocol::event::Ready{identity_.id}});
  if (alive && rendering == Rendering::vt_stream)
    alive = client->output.send(output::Event{protocol::event::StreamPosition{
        identity_.id, stream_.epoch(), ring_.stream_offset() - held_bytes, stream_.markers()}});
  client->history = std::move(history);
  if (alive && send_next_history(*client) == HistoryStep::drop) alive = false;
  for (auto& held : barrier.held_chunks) {
    if (alive) alive = client->output.send(output::StreamBytes{held.bytes, held.generation});
    if (!alive) client->budget->release(held.bytes->size(), held.generation);
  }
  for (auto& item : barrier.held_outputs)
    if (alive) alive = client->output.send(std::move(item));
  if (!alive) return remove_attachments({id});
  if (!client->history.empty()) snapshots_.queue_history(id);
}

}  // namespace plaxon::session

// Snapshot barriers: requesting a client's snapshot from the terminal model,
// serving a failure (ring replay, or removal for grid and stream clients),
// and pacing scrollback delivery. Serving a successful snapshot comes with
// the terminal model.
#include <signal.h>

#include <fmt/core.h>

#include "session/core.hpp"

#include "log/log.hpp"

namespace plaxon::session {

using protocol::ErrorCode;

namespace {
constexpr std::string_view kModelUnavailable = "VT sidecar is unavailable";
}

// The barrier has to stand before the request is made: a request that fails at once is answered
// through serve_snapshot_failure, which ignores a client without a barrier of this number.
void SessionCore::start_snapshot(const std::string& client_id, bool scrollback) {
  AttachedClient* client = find(client_id);
  if (!client || client->rendering == Rendering::raw) return;
  const std::uint64_t seq = snapshots_.next_seq();
  refund(*client, begin_barrier(*client, seq));
  request_snapshot(client_id, seq, scrollback);
}

// A request ends in one of three ways: it fails at once, its snapshot is built now and deferred to
// settle_snapshots, or the model accepts it for a later reply. Failures to start take the same
// path as failed replies.
void SessionCore::request_snapshot(const std::string& client_id, std::uint64_t seq, bool with_scrollback) {
  AttachedClient* client = find(client_id);
  if (!client) return;
  if (vt_failure_) return serve_snapshot_failure(client_id, seq, *vt_failure_);
  const bool stream = client->rendering == Rendering::vt_stream;
  SnapshotRequest request{client_id, seq, with_scrollback && !stream, stream, client->rendering == Rendering::grid};
  // Built now, while the model holds just the output before the barrier,
  // and served once the step is over: a resize in the same command may
  // still ask for a newer one.
  if (auto built = model_.snapshot_at_once(request)) return snapshots_.defer(std::move(*built));
  if (!model_.request_snapshot(request)) serve_snapshot_failure(client_id, seq, std::string(kModelUnavailable));
}

void SessionCore::settle_snapshots() {
  // take_deferred empties the list, so a snapshot deferred while this batch is served lands in a
  // new list instead of the one being walked. The outer loop repeats until nothing is left.
  for (auto batch = snapshots_.take_deferred(); !batch.empty(); batch = snapshots_.take_deferred()) {
    for (model::VtSnapshot& built : batch) {
      // One that a newer request replaced is dropped as its reply would be.
      serve_snapshot(std::move(built));
      if (history_pending()) task_.history_due();
    }
  }
}

void SessionCore::serve_snapshot_failure(const std::string& client_id, std::uint64_t seq, const std::string& reason) {
  AttachedClient* client = find(client_id);
  // The number ties a failure to the barrier that waits for it: if a newer request has moved the
  // client to barrier 8, a late failure for 7 changes nothing.
  if (!client || !client->barrier || client->barrier->seq != seq) return;
  Barrier barrier = std::move(*client->barrier);
  client->barrier.reset();
  // Held output chunks are returned to the client's budget and not sent; a client that stays gets
  // the ring replay instead, followed by the held messages.
  refund(*client, barrier.held_chunks);
  const std::string& session = identity_.id;
  if (client->rendering == Rendering::vt_stream || client->rendering == Rendering::grid) {
    const bool stream = client->rendering == Rendering::vt_stream;
    if (stream) {
      log::print("plaxond: vt_stream unavailable for client {} in session {}: {}\n", client_id, session, reason);
      client->output.send(output::Message{protocol::make_error_reply(
          std::nullopt, ErrorCode::vt_stream_unavailable, fmt::format("vt_stream unavailable: {}", reason), false)});
    } else {
      log::print("plaxond: grid-diff snapshot unavailable for client {} in session {}: {}; disconnecting client\n",
                 client_id, session, reason);
      client->output.send(output::Message{protocol::make_error_reply(
          std::nullopt, ErrorCode::internal, fmt::format("grid-diff sidecar unavailable: {}", reason), true)});
    }
    // The error reply is queued before the removal, which must come last because client is not to
    // be used after it.
    remove_attachments({client_id});
    return;
  }
  log::print("plaxond: VT snapshot unavailable for client {} in session {}: {}; falling back to ring replay\n",
             client_id, session, reason);
  bool alive = replay_ring(*client);
  for (auto& item : barrier.held_outputs)
    if (alive) alive = client->output.send(std::move(item));
  if (!alive) return remove_attachments({client_id});
  // Once the ring has lost early output, its replay may not rebuild the screen. SIGWINCH makes
  // full-screen programs in the foreground group redraw, as after a resize.
  if (!ring_.reconstructs_screen())
    if (auto group = program_.foreground_group()) program_.signal_group(*group, SIGWINCH);
}

void SessionCore::fail_pending_snapshots(const std::string& reason) {
  // Ids and numbers are copied first because serving a failure can remove attachments. Each pair
  // is checked again when served, so a client that has gone or changed barrier meanwhile is
  // skipped.
  std::vector<std::pair<std::string, std::uint64_t>> waiting;
  for (const auto& [id, client] : attachments_)
    if (client.barrier) waiting.emplace_back(id, client.barrier->seq);
  for (const auto& [id, seq] : waiting) serve_snapshot_failure(id, seq, reason);
}

void SessionCore::deliver_history_step() {
  const auto turn = snapshots_.take_turn();
  if (!turn) return;
  const std::string& id = *turn;
  AttachedClient* client = find(id);
  if (!client) return;
  switch (send_next_history(*client)) {
    case HistoryStep::more:
      // Going to the back of the queue gives the others their turn: with A and B waiting, A sends
      // one chunk and then stands behind B.
      snapshots_.queue_history(id);
      break;
    case HistoryStep::drop:
      remove_attachments({id});
      break;
    case HistoryStep::nothing:
    case HistoryStep::sent:
      break;
  }
}

}  // namespace plaxon::session

namespace plaxon::session {

// Rebuilding the queue removes every entry of the client, even repeated ones, and keeps the others
// in their order.
void SnapshotDelivery::forget(const std::string& client_id) {
  RingQueue<std::string> kept;
  for (std::string& id : history_)
    if (id != client_id) kept.push_back(std::move(id));
  history_ = std::move(kept);
}

std::optional<std::string> SnapshotDelivery::take_turn() {
  if (history_.empty()) return std::nullopt;
  std::string id = std::move(history_.front());
  history_.pop_front();
  return id;
}

}  // namespace plaxon::session

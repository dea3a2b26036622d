// Attached clients: the write token, delivery through barriers, fan-out
// under the per-connection budget, slow-client resync and drop, removal.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "session/carry.hpp"
#include "session/core.hpp"

#include "log/log.hpp"

namespace plaxon::session {

using protocol::Control;
using protocol::ErrorCode;

std::string budget_limit_text() { return fmt::format("{} MiB", OutboundBudget::kLimitMiB); }

SessionCore::SessionCore(SessionIdentity identity, pty::WindowSize size, std::shared_ptr<EventBroadcast> events,
                         SessionPorts ports, const Settings& settings)
    : identity_(std::move(identity)),
      events_(std::move(events)),
      program_(ports.program),
      model_(ports.model),
      task_(ports.task),
      status_work_(ports.status),
      stalled_client_limit_(settings.stalled_client),
      size_(size) {}

// --- Attachments ---

AttachedClient* Attachments::find(const std::string& client_id) {
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : &it->second;
}

const AttachedClient* Attachments::find(const std::string& client_id) const {
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : &it->second;
}

AttachedClient& Attachments::add(AttachedClient client) {
  if (client.flags.interact) client.attach_seq = ++attach_counter_;
  // Attaching again under the same id replaces the old entry. It must go first, because emplace
  // leaves an existing key alone; remove also refunds what the old entry's barrier held.
  remove(client.client_id);
  // The id is copied because the client is moved from in the same call that needs it as the key.
  const std::string id = client.client_id;
  return clients_.emplace(id, std::move(client)).first->second;
}

// The write token is not touched here, even if its holder leaves. remove_attachments passes it on
// afterwards.
bool Attachments::remove(const std::string& client_id) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return false;
  // Held chunks were charged to the budget when fan_out_stream queued them, and with the entry
  // gone nobody else would release them.
  if (it->second.barrier) refund(it->second, it->second.barrier->held_chunks);
  clients_.erase(it);
  return true;
}

bool Attachments::any_rendering(Rendering rendering) const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [&](const auto& entry) { return entry.second.rendering == rendering; });
}

bool Attachments::any_behind() const {
  // Two states count: waiting for the backlog to drain before a resync, and waiting for a snapshot
  // whose barrier has overflowed.
  return std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) {
    const AttachedClient& c = entry.second;
    return c.behind || (c.barrier && c.barrier->overflowed);
  });
}

bool Attachments::claim_writer(const std::string& client_id) {
  AttachedClient* client = find(client_id);
  if (!client || !client->flags.interact) return false;
  set_writer(client_id);
  return true;
}

void Attachments::pick_writer() {
  const AttachedClient* latest = nullptr;
  // The latest interactive attachment wins. With sequence numbers 3 and 7 and a client without the
  // interact flag, 7 is chosen; with no interactive client the token is cleared.
  for (const auto& [id, client] : clients_)
    if (client.flags.interact && (!latest || client.attach_seq > latest->attach_seq)) latest = &client;
  set_writer(latest ? std::optional<std::string>(latest->client_id) : std::nullopt);
}

// --- one client ---

bool send_to_attachment(AttachedClient& client, SessionOutput item) {
  // While a barrier stands, the item waits behind the snapshot and true means only that it was
  // taken. Raw clients have no barrier and are sent to directly.
  if (client.rendering != Rendering::raw && client.barrier) {
    client.barrier->held_outputs.push_back(std::move(item));
    return true;
  }
  return client.output.send(std::move(item));
}

// Replaces any barrier with one for the new sequence number. Held outputs move over in order, but
// the held chunks are returned, and the caller must refund them.
std::vector<Barrier::HeldChunk> begin_barrier(AttachedClient& client, std::uint64_t seq) {
  if (client.rendering == Rendering::raw) return {};
  std::vector<Barrier::HeldChunk> old;
  std::vector<SessionOutput> outputs;
  if (client.barrier) {
    old = std::move(client.barrier->held_chunks);
    outputs = std::move(client.barrier->held_outputs);
  }
  client.barrier = Barrier{{}, std::move(outputs), seq, false};
  client.behind = false;
  return old;
}

void refund(AttachedClient& client, const std::vector<Barrier::HeldChunk>& chunks) {
  // Each chunk is released under the generation it was reserved in, so the budget can tell charges
  // made before a reset from later ones.
  for (const auto& held : chunks) client.budget->release(held.bytes->size(), held.generation);
}

// --- the core: the write token and fan-out ---

void SessionCore::announce_writer() {
  // The start of an introducer the last writer typed is its input; a query
  // begun is dropped with its sender.
  if (status::holds_partial_intro(input_carry_))
    program_.enqueue_input(std::string(input_carry_.begin(), input_carry_.end()));
  // Cleared whether or not it was passed on, so that the new writer's first bytes are not joined
  // to the former writer's.
  input_carry_.clear();
  const auto& writer = attachments_.writer();
  if (writer) {
    if (AttachedClient* client = find(*writer)) {
      protocol::control::ResizeClaim claim{identity_.id, *writer};
      if (!send_to_attachment(*client, output::Message{Control(std::move(claim))}))
        remove_attachments({client->client_id});
    }
  }
  // The token is read again because a failed claim above may have removed that client and moved it
  // on. A client that did get the claim receives it before this event.
  fan_out_event(protocol::event::WriterChanged{identity_.id, attachments_.writer()});
  // Must come before the sync, which would otherwise still find the carried answers in force.
  answer_sync_.writer_moved();
  sync_vt_answers();
}

void SessionCore::writer_changed_from(const std::optional<std::string>& before) {
  if (attachments_.writer() != before) announce_writer();
}

void SessionCore::reject_non_writer_input(const std::string& client_id) {
  if (AttachedClient* client = find(client_id))
    send_to_attachment(*client, output::Message{protocol::make_error_reply(std::nullopt, ErrorCode::not_writer,
                                                                           std::string(kNotWriter), false)});
}

void SessionCore::reject_busy_input(const std::string& client_id) {
  if (AttachedClient* client = find(client_id))
    send_to_attachment(*client,
                       output::Message{protocol::make_error_reply(
                           std::nullopt, ErrorCode::busy,
                           fmt::format("the program has read none of its last {} MiB of input; this input was dropped",
                                       pty::kMaxQueuedInputBytes >> 20),
                           false)});
}

// Told only of a change (the model starts with them off): every attach and
// detach asks, and each message wakes the model thread.
void SessionCore::grid_wanted() {
  const bool on = attachments_.any_rendering(Rendering::grid);
  if (on == grid_diffs_) return;
  grid_diffs_ = on;
  model_.grid_diffs(on);
}

// Clients to resync or remove are only listed, because acting on them here would change the map
// under the loop. The caller deals with both lists.
SessionCore::StreamFanOut SessionCore::fan_out_stream(const Chunk& chunk) {
  StreamFanOut result;
  for (auto& [id, client] : attachments_) {
    // A client that is behind gets nothing more, as its coming resync replaces the stream. The
    // same holds for an overflowed barrier on the next line.
    if (client.rendering == Rendering::grid || client.behind) continue;
    if (client.barrier && client.barrier->overflowed) continue;
    // Nothing on the way before it: straight to the socket, no hand-over.
    if (client.direct && !client.barrier && client.direct->try_write(chunk, client.output)) continue;
    std::uint64_t generation = 0;
    // Bytes are charged before they are queued. A chunk held behind a barrier keeps its charge,
    // while one the output refuses is released at once.
    if (client.budget->reserve(chunk->size(), generation)) {
      if (client.rendering != Rendering::raw && client.barrier) {
        client.barrier->held_chunks.push_back({chunk, generation});
      } else if (!client.output.send(output::StreamBytes{chunk, generation})) {
        client.budget->release(chunk->size(), generation);
        result.dead.push_back(id);
      }
      continue;
    }
    // Over budget, a client that renders from snapshots can be brought back with a fresh one. A
    // raw client takes no barrier or snapshot, so a gap in its stream could not be mended and it
    // is dropped.
    if (client.rendering != Rendering::raw) {
      result.resync.push_back(id);
    } else {
      client.budget->dropped = true;
      log::print("plaxond: dropping slow client {} from session {}: output backlog exceeded {} again\n", id,
                 identity_.id, budget_limit_text());
      result.dead.push_back(id);
    }
  }
  return result;
}

void SessionCore::fan_out_event(const protocol::Event& event) {
  if (events_) events_->publish(event);
  std::vector<std::string> refused;
  for (auto& [id, client] : attachments_)
    if (!send_to_attachment(client, output::Event{event})) refused.push_back(id);
  // Removal waits until the loop is done, since it erases from the map. If the writer was among
  // them this method is entered again for the new writer's event, each time with fewer clients.
  remove_attachments(refused);
}

// Sends one chunk per call. For three queued chunks the results are more, more, sent, and a
// further call gives nothing. On drop the client is not removed here; that is left to the caller.
SessionCore::HistoryStep SessionCore::send_next_history(AttachedClient& client) {
  if (client.history.empty()) return HistoryStep::nothing;
  auto chunk = client.history.front();
  std::uint64_t generation = 0;
  // Reserved before the chunk leaves the queue. Unlike the live stream, scrollback over budget
  // ends in a drop and not in a resync.
  if (!client.budget->reserve(chunk->size(), generation)) {
    client.budget->dropped = true;
    log::print("plaxond: dropping slow client {} from session {}: scrollback backlog exceeded {}\n", client.client_id,
               identity_.id, budget_limit_text());
    return HistoryStep::drop;
  }
  client.history.pop_front();
  if (!client.output.send(output::History{chunk, generation})) {
    client.budget->release(chunk->size(), generation);
    return HistoryStep::drop;
  }
  return client.history.empty() ? HistoryStep::sent : HistoryStep::more;
}

void SessionCore::remove_attachments(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // A copy, as the token may change below and the old holder is needed for both comparisons.
  const auto before = attachments_.writer();
  bool writer_left = false;
  for (const auto& id : ids) {
    // Ids that are already gone are skipped, so a list may name a client twice.
    if (!attachments_.remove(id)) continue;
    if (before == id) writer_left = true;
    // A paste its client will never finish is closed, so the program leaves
    // paste mode and the answers held behind it go out.
    if (paste_.open() && paste_.open()->client_id == id) close_open_paste();
    snapshots_.forget(id);
    size_.departed(attachments_, id);
  }
  grid_wanted();
  // Picked once, after all the ids are gone. If writer A and client B leave together, the token
  // goes straight to C and B is never announced.
  if (writer_left) attachments_.pick_writer();
  writer_changed_from(before);
}

bool SessionCore::replay_ring(AttachedClient& client) {
  for (const Chunk& chunk : ring_.chunks()) {
    std::uint64_t generation = 0;
    // A full budget ends the replay early but keeps the client, so true does not mean that the
    // whole ring was sent. False means that the output refused a chunk.
    if (!client.budget->reserve(chunk->size(), generation)) return true;
    if (!client.output.send(output::StreamBytes{chunk, generation})) {
      client.budget->release(chunk->size(), generation);
      return false;
    }
  }
  return true;
}

void SessionCore::fall_behind(const std::string& client_id) {
  AttachedClient* client = find(client_id);
  if (!client || client->rendering == Rendering::raw) return;
  // The stall clock starts only on first falling behind. Restarting it on each overflow would let
  // a client that reads nothing put off its drop for ever.
  if (!client->behind && !(client->barrier && client->barrier->overflowed)) {
    client->stuck_since = Clock::now();
    client->progress_seen = client->budget->progress.load();
  }
  if (client->barrier) {
    // One snapshot in flight at most: the one coming is followed by a fresh
    // resync, and what the barrier held is refunded now.
    refund(*client, std::exchange(client->barrier->held_chunks, {}));
    client->barrier->overflowed = true;
  } else if (client->budget->earlier_generations_drained()) {
    start_resync(*client);
  } else {
    client->behind = true;
  }
  if (clients_behind()) task_.schedule_catch_up();
}

void SessionCore::start_resync(AttachedClient& client) {
  const std::string reason = fmt::format("output backlog exceeded {}", budget_limit_text());
  log::print("plaxond: resyncing client {} on session {}: {}\n", client.client_id, identity_.id, reason);
  client.behind = false;
  ++client.overflows;
  // Scrollback not yet sent is given up, and forgetting the client's snapshots keeps an older one
  // from being taken for the one requested below.
  client.history.clear();
  snapshots_.forget(client.client_id);
  client.budget->reset();
  const std::uint64_t seq = snapshots_.next_seq();
  refund(client, begin_barrier(client, seq));  // counted as stale after the reset
  // Relies on a barrier being there, which begin_barrier does not make for raw clients;
  // fall_behind turns those away first. The notice queues after the outputs carried over from an
  // earlier barrier.
  client.barrier->held_outputs.push_back(output::Event{protocol::event::Resynced{identity_.id, reason}});
  request_snapshot(client.client_id, seq, false);
}

void SessionCore::catch_up(Clock::time_point now) {
  std::vector<std::string> stalled, ready;
  for (auto& [id, client] : attachments_) {
    if (!client.behind && !(client.barrier && client.barrier->overflowed)) continue;
    // Any progress since the last look restarts the clock. With a limit of 30 s, a client that
    // takes a little every 20 s stays, and one that takes nothing for 30 s is dropped.
    if (const std::uint64_t progress = client.budget->progress.load(); progress != client.progress_seen) {
      client.progress_seen = progress;
      client.stuck_since = now;
    } else if (now - client.stuck_since >= stalled_client_limit_) {
      stalled.push_back(id);
      continue;
    }
    // A client with an overflowed barrier is not listed as ready: its snapshot is still on the
    // way, so only the stall limit applies to it here.
    if (client.behind && client.budget->earlier_generations_drained()) ready.push_back(id);
  }
  for (const auto& id : stalled) {
    // Not checked for null, because the ids were gathered just above and nothing has been removed
    // since.
    AttachedClient* client = find(id);
    client->budget->dropped = true;
    log::print("plaxond: dropping slow client {} from session {}: it took no output for {} s\n", id, identity_.id,
               std::chrono::duration_cast<std::chrono::seconds>(stalled_client_limit_).count());
  }
  remove_attachments(stalled);
  // Each id is looked up again, because removing the stalled clients sends events that may have
  // removed others as well.
  for (const auto& id : ready)
    if (AttachedClient* client = find(id)) start_resync(*client);
  // Asks for another round as long as a client is behind, since without it a stalled one would
  // never reach its limit.
  if (clients_behind()) task_.schedule_catch_up();
}

}  // namespace plaxon::session

// Attached clients: the write token, delivery through barriers, fan-out
// under the per-connection budget, slow-client resync and drop, removal.
#include <algorithm>

#include <fmt/core.h>

#include "session/core.hpp"

#include "log/log.hpp"

namespace plaxon::session {

using protocol::Control;
using protocol::ErrorCode;

std::string budget_limit_text() { return fmt::format("{} MiB", OutboundBudget::kLimitMiB); }

SessionCore::SessionCore(SessionIdentity identity, pty::WindowSize size, std::shared_ptr<EventBroadcast> events,
                         Effects effects)
    : identity_(std::move(identity)),
      events_(std::move(events)),
      effects_(std::move(effects)),
      current_size_(size),
      stream_epoch_(draw_stream_epoch()) {}

AttachedClient* SessionCore::find(const std::string& client_id) {
  auto it = attachments_.find(client_id);
  return it == attachments_.end() ? nullptr : &it->second;
}

bool SessionCore::claim_writer(const std::string& client_id) {
  AttachedClient* client = find(client_id);
  if (!client || !client->interactive) return false;
  set_writer(client_id);
  return true;
}

void SessionCore::set_writer(std::optional<std::string> writer) {
  writer_ = std::move(writer);
}

void SessionCore::pick_writer() {
  const AttachedClient* latest = nullptr;
  for (const auto& [id, client] : attachments_)
    if (client.interactive && (!latest || client.attach_seq > latest->attach_seq)) latest = &client;
  set_writer(latest ? std::optional<std::string>(latest->client_id) : std::nullopt);
}

void SessionCore::announce_writer() {
  input_carry_.clear();
  if (writer_) {
    if (AttachedClient* client = find(*writer_)) {
      protocol::control::ResizeClaim claim{identity_.id, *writer_};
      if (!send_to_attachment(*client, output::Message{Control(std::move(claim))})) remove_attachments({client->client_id});
    }
  }
  fan_out_event(protocol::event::WriterChanged{identity_.id, writer_});
  writer_moved_ = true;
  sync_vt_answers();
}

void SessionCore::reject_non_writer_input(const std::string& client_id) {
  if (AttachedClient* client = find(client_id))
    send_to_attachment(*client, output::Message{protocol::make_error_reply(
                                    std::nullopt, ErrorCode::not_writer,
                                    "this attachment does not own the write token", false)});
}

void SessionCore::reject_busy_input(const std::string& client_id) {
  if (AttachedClient* client = find(client_id))
    send_to_attachment(*client, output::Message{protocol::make_error_reply(
                                    std::nullopt, ErrorCode::busy,
                                    "the program is not reading its input; try again", true)});
}

void SessionCore::writer_after_departure(const std::string& client_id) {
  const auto before = writer_;
  if (writer_ == client_id) pick_writer();
  grid_wanted();
  if (writer_ != before) announce_writer();
}

bool SessionCore::send_to_attachment(AttachedClient& client, SessionOutput item) {
  if (client.rendering != Rendering::raw && client.barrier) {
    client.barrier->held_outputs.push_back(std::move(item));
    return true;
  }
  return client.output.send(std::move(item));
}

std::vector<Barrier::HeldChunk> SessionCore::begin_barrier(AttachedClient& client, std::uint64_t seq) {
  if (client.rendering == Rendering::raw) return {};
  std::vector<Barrier::HeldChunk> old;
  std::vector<SessionOutput> outputs;
  if (client.barrier) {
    old = std::move(client.barrier->held_chunks);
    outputs = std::move(client.barrier->held_outputs);
  }
  client.barrier = Barrier{{}, std::move(outputs), seq};
  return old;
}

void SessionCore::give_back(AttachedClient& client, const std::vector<Barrier::HeldChunk>& chunks) {
  for (const auto& held : chunks) client.budget->release(held.bytes->size(), held.generation);
}

void SessionCore::grid_wanted() {
  const bool any = std::any_of(attachments_.begin(), attachments_.end(),
                               [](const auto& entry) { return entry.second.rendering == Rendering::grid; });
  if (effects_.grid_diffs) effects_.grid_diffs(any);
}

SessionCore::StreamFanOut SessionCore::fan_out_stream(const Chunk& chunk) {
  StreamFanOut result;
  for (auto& [id, client] : attachments_) {
    if (client.rendering == Rendering::grid) continue;
    std::uint64_t generation = 0;
    if (client.budget->reserve(chunk->size(), generation)) {
      if (client.rendering != Rendering::raw && client.barrier) {
        client.barrier->held_chunks.push_back({chunk, generation});
      } else if (!client.output.send(output::StreamBytes{chunk, generation})) {
        client.budget->release(chunk->size(), generation);
        result.dead.push_back(id);
      }
      continue;
    }
    if (client.rendering != Rendering::raw && client.overflows == 0) {
      result.resync.push_back(id);
    } else {
      client.budget->dropped = true;
      log::print("plaxond: dropping slow client {} from session {}: output backlog exceeded {} again\n",
                 id, identity_.id, budget_limit_text());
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
  remove_attachments(refused);
}

SessionCore::HistoryStep SessionCore::send_next_history(AttachedClient& client) {
  if (client.history.empty()) return HistoryStep::nothing;
  auto chunk = client.history.front();
  std::uint64_t generation = 0;
  if (!client.budget->reserve(chunk->size(), generation)) {
    client.budget->dropped = true;
    log::print("plaxond: dropping slow client {} from session {}: scrollback backlog exceeded {}\n",
               client.client_id, identity_.id, budget_limit_text());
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
  const auto before = writer_;
  bool writer_left = false;
  for (const auto& id : ids) {
    auto it = attachments_.find(id);
    if (it == attachments_.end()) continue;
    if (it->second.barrier) give_back(it->second, it->second.barrier->held_chunks);
    attachments_.erase(it);
    if (before == id) writer_left = true;
    // A paste its client will never finish is closed, so the program leaves
    // paste mode and the answers held behind it go out.
    if (open_paste_ && open_paste_->client_id == id) close_open_paste();
    std::erase(snapshot_queue_, id);
    owner_departed(id);
  }
  grid_wanted();
  if (writer_left) pick_writer();
  if (writer_ != before) announce_writer();
}

bool SessionCore::replay_ring(AttachedClient& client) {
  for (const Chunk& chunk : ring_.chunks()) {
    std::uint64_t generation = 0;
    if (!client.budget->reserve(chunk->size(), generation)) return true;
    if (!client.output.send(output::StreamBytes{chunk, generation})) {
      client.budget->release(chunk->size(), generation);
      return false;
    }
  }
  return true;
}

void SessionCore::resync(const std::string& client_id) {
  AttachedClient* client = find(client_id);
  if (!client) return;
  const std::string reason = fmt::format("output backlog exceeded {}", budget_limit_text());
  log::print("plaxond: resyncing client {} on session {}: {}\n", client_id, identity_.id, reason);
  ++resync_count_;
  ++client->overflows;
  client->history.clear();
  std::erase(snapshot_queue_, client_id);
  client->budget->reset();
  const std::uint64_t seq = ++snapshot_seq_;
  begin_barrier(*client, seq);  // held chunks were charged in the old generation
  client->barrier->held_outputs.push_back(output::Event{protocol::event::Resynced{identity_.id, reason}});
  request_snapshot(client_id, seq, false);
}

}  // namespace plaxon::session

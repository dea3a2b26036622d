// The session task's commands from connections and the dispatcher.
#include <algorithm>

#include "session/core.hpp"

namespace plaxon::session {

namespace {

Rendering rendering_of(const command::Attach& a) {
  if (a.grid_diff) return Rendering::grid;
  if (a.vt_stream) return Rendering::vt_stream;
  if (a.snapshot) return Rendering::snapshots;
  return Rendering::raw;
}

}  // namespace

void SessionCore::publish_roster_updated() {
  fan_out_event(protocol::event::Roster{identity_.id, "updated", info()});
}

AttachAnswer SessionCore::attach(command::Attach a) {
  const auto before = writer_;
  const std::string id = a.client_id;
  AttachedClient client;
  client.client_id = id;
  client.interactive = a.interact;
  if (a.interact) client.attach_seq = ++attach_counter_;
  client.rendering = rendering_of(a);
  client.scrollback = a.scrollback;
  client.vt_input = a.vt_input;
  client.vt_answers = a.vt_answers;
  client.answers = std::move(a.answers);
  client.output = std::move(a.output);
  client.budget = a.budget ? std::move(a.budget) : std::make_shared<OutboundBudget>();
  attachments_.erase(id);
  bystanders_.erase(id);
  AttachedClient& stored = attachments_.emplace(id, std::move(client)).first->second;
  if (writer_ == id && !stored.interactive) pick_writer();  // re-attached to observe

  bool alive = stored.rendering != Rendering::raw || replay_ring(stored);
  grid_wanted();
  if (alive && stored.interactive && !writer_) claim_writer(id);
  if (alive && vt_failure_ && stored.vt_answers)
    alive = send_to_attachment(stored, output::Event{protocol::event::VtStale{identity_.id, *vt_failure_}});
  if (!alive) remove_attachments({id});
  if (alive && stored.rendering != Rendering::raw) start_snapshot(id, stored.scrollback);
  viewport(command::Viewport{id, a.rows, a.cols, a.interact});

  AttachAnswer answer{current_size_.rows, current_size_.cols, writer_ == id};
  a.reply.send(answer);
  if (writer_ != before) announce_writer();
  publish_roster_updated();
  return answer;
}

void SessionCore::set_answers(const command::SetAnswers& c) {
  // Answers reach the program through the terminal model once it exists.
  if (AttachedClient* client = find(c.client_id); client && client->answers) client->answers = c.answers;
}

void SessionCore::request_snapshot_command(const std::string& client_id) {
  AttachedClient* client = find(client_id);
  if (!client || client->rendering == Rendering::raw) return;
  client->history.clear();
  start_snapshot(client_id, false);
}

bool SessionCore::claim_writer_command(const std::string& client_id) {
  const auto before = writer_;
  const bool ok = claim_writer(client_id);
  if (writer_ != before) announce_writer();
  return ok;
}

void SessionCore::detach(const std::string& client_id) {
  if (!find(client_id)) return;
  remove_attachments({client_id});
  publish_roster_updated();
}

void SessionCore::input(const std::string& client_id, std::vector<std::uint8_t> bytes) {
  if (!find(client_id)) return;
  if (writer_ != client_id) return reject_non_writer_input(client_id);
  std::string data = std::move(input_carry_);
  input_carry_.clear();
  data.append(bytes.begin(), bytes.end());
  if (!vt_failure_) {
    StrippedInput stripped = strip_status_queries(data);
    if (stripped.tail) input_carry_ = data.substr(*stripped.tail);
    data = std::move(stripped.bytes);
  }
  if (data.empty()) return;
  note_writer_input(client_id);
  apply_size();
  if (!effects_.enqueue_input) return;
  if (effects_.enqueue_input(std::move(data)) == pty::EnqueueResult::busy) reject_busy_input(client_id);
}

namespace {

bool dropped_from_watcher(const protocol::Event& event) {
  using protocol::InputAction;
  static constexpr std::string_view kModifiers[] = {"shift_left", "shift_right", "control_left", "control_right",
                                                     "alt_left", "alt_right", "meta_left", "meta_right",
                                                     "caps_lock", "fn", "fn_lock"};
  if (auto* key = event.get_if<protocol::event::Key>())
    return key->action == InputAction::release || key->composing ||
           std::find(std::begin(kModifiers), std::end(kModifiers), key->key) != std::end(kModifiers);
  if (auto* mouse = event.get_if<protocol::event::Mouse>()) return mouse->action != InputAction::press;
  return false;
}

}  // namespace

void SessionCore::client_event(const std::string& client_id, const protocol::Event& event) {
  AttachedClient* client = find(client_id);
  if (!client) return;
  if (auto* focus = event.get_if<protocol::event::Focus>()) {
    client->focused = focus->focused;
    return;
  }
  if (writer_ != client_id) {
    if (!dropped_from_watcher(event)) reject_non_writer_input(client_id);
    return;
  }
}

bool SessionCore::send(std::vector<std::uint8_t> bytes) {
  if (!effects_.enqueue_input) return false;
  return effects_.enqueue_input(std::string(bytes.begin(), bytes.end())) == pty::EnqueueResult::queued;
}

protocol::SessionInfo SessionCore::info() const {
  protocol::SessionInfo info;
  info.id = identity_.id;
  info.name = identity_.name;
  info.cwd = identity_.cwd;
  info.command = identity_.command;
  info.pid = identity_.pid;
  info.rows = current_size_.rows;
  info.cols = current_size_.cols;
  info.clients = info.attached_clients = attachments_.size();
  info.created_unix = identity_.created_unix;
  info.alive = true;
  info.status = status_;
  if (identity_.workstream) {
    info.agent_id = identity_.workstream->agent_id;
    if (!identity_.workstream->project.empty()) info.project = identity_.workstream->project;
  }
  info.title = title_;
  info.writer_client_id = writer_;
  return info;
}

void SessionCore::handle_output(Chunk chunk) {
  std::string answers = status_queries_.scan(*chunk);
  if (!answers.empty() && !vt_failure_ && effects_.enqueue_input) effects_.enqueue_input(std::move(answers));
  // Feeding the terminal model plugs in here, before the ring.
  ring_.append(chunk);
  auto fan = fan_out_stream(chunk);
  remove_attachments(fan.dead);
  for (const auto& id : fan.resync) resync(id);
}

}  // namespace plaxon::session

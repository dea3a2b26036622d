// The session task's commands from connections and the dispatcher.
#include <algorithm>

#include <fmt/core.h>

#include "session/core.hpp"

namespace plaxon::session {

namespace {

// Applies the commands of attached clients to the session core and passes program output on to
// them. Bytes from the writer pass the status-query filter, then forward_writer_input, which
// settles the size and any open paste before queueing them for the program; bytes from other
// attached clients are refused. Output runs the other way, through the model, the clients, the
// query scanner and the ring. attach and claim_writer_command read the writer first and hand it to
// writer_changed_from once they are done.
Rendering rendering_of(const protocol::AttachFlags& f) {
  if (f.grid_diff) return Rendering::grid;
  if (f.vt_stream) return Rendering::vt_stream;
  if (f.snapshot) return Rendering::snapshots;
  return Rendering::raw;
}

}  // namespace

void SessionCore::publish_roster_updated() { fan_out_event(protocol::event::Roster{identity_.id, "updated", info()}); }

protocol::control::Attached SessionCore::attach(command::Attach a) {
  const auto before = attachments_.writer();
  const std::string id = a.client_id;
  AttachedClient client;
  client.client_id = id;
  client.flags = a.flags;
  client.rendering = rendering_of(a.flags);
  client.answers = std::move(a.answers);
  client.output = std::move(a.output);
  // Without a budget in the command the client gets one of its own, so the field is set either
  // way.
  client.budget = a.budget ? std::move(a.budget) : std::make_shared<OutboundBudget>();
  client.direct = std::move(a.direct);
  size_.arrived(id);
  AttachedClient& stored = attachments_.add(std::move(client));
  if (attachments_.writer() == id && !stored.flags.interact) attachments_.pick_writer();  // re-attached to observe

  // Only a raw client starts from the ring; the others begin with a snapshot or a resumed stream,
  // so they count as alive here without a replay.
  bool alive = stored.rendering != Rendering::raw || replay_ring(stored);
  grid_wanted();
  if (alive && stored.flags.interact && !attachments_.writer()) attachments_.claim_writer(id);
  if (alive && vt_failure_ && stored.flags.vt_answers)
    alive = send_to_attachment(stored, output::Event{protocol::event::VtStale{identity_.id, *vt_failure_}});
  // `stored` must not be used after the removal, which is why both later uses of it sit behind
  // `alive`.
  if (!alive) remove_attachments({id});
  // When resume_stream returns false, the snapshot below is the fallback, so a client that cannot
  // resume still gets a full screen.
  const bool resumed =
      alive && a.resume_point && stored.rendering == Rendering::vt_stream && resume_stream(stored, *a.resume_point);
  if (alive && stored.rendering != Rendering::raw && !resumed) start_snapshot(id, stored.flags.scrollback);
  // Comes before the answer is filled in, so the rows and columns reported already take this
  // client's viewport into account.
  viewport(command::Viewport{id, a.rows, a.cols, a.flags.interact});

  protocol::control::Attached answer;
  answer.id = answer.session_id = identity_.id;
  answer.name = identity_.name;
  answer.writer = attachments_.writer() == id;
  answer.rows = size_.current().rows;
  answer.cols = size_.current().cols;
  a.reply.send(answer);
  writer_changed_from(before);
  publish_roster_updated();
  return answer;
}

void SessionCore::set_answers(const command::SetAnswers& c) {
  // A client that attached without answers stays without them: the command changes nothing for it.
  if (AttachedClient* client = find(c.client_id); client && client->answers) client->answers = c.answers;
  sync_vt_answers();
}

void SessionCore::request_snapshot_command(const std::string& client_id) {
  AttachedClient* client = find(client_id);
  if (!client || client->rendering == Rendering::raw) return;
  // History still queued belongs to the earlier snapshot and must not follow the new one, which is
  // asked for without scrollback.
  client->history.clear();
  start_snapshot(client_id, false);
}

bool SessionCore::claim_writer_command(const std::string& client_id) {
  const auto before = attachments_.writer();
  const bool ok = attachments_.claim_writer(client_id);
  writer_changed_from(before);
  return ok;
}

void SessionCore::detach(const std::string& client_id) {
  if (!find(client_id)) return;
  remove_attachments({client_id});
  publish_roster_updated();
}

void SessionCore::input(const std::string& client_id, std::vector<std::uint8_t> bytes) {
  if (!find(client_id)) return;
  if (attachments_.writer() != client_id) return reject_non_writer_input(client_id);
  std::string data;
  if (!vt_failure_) {
    const status::Bytes kept = status::filter_writer_input(input_carry_, bytes);
    data.assign(kept.begin(), kept.end());
    // The held bytes may be plain typing, such as a lone Escape, so a timer is set to let them go
    // if nothing follows.
    if (status::holds_partial_intro(input_carry_)) task_.schedule_input_release();
  } else {
    // With the model given up nothing is filtered. Bytes held from an earlier call go first to
    // keep the typed order: two held and three new ones leave as five.
    data.assign(input_carry_.begin(), input_carry_.end());
    input_carry_.clear();
    data.append(bytes.begin(), bytes.end());
  }
  forward_writer_input(client_id, std::move(data));
}

void SessionCore::release_held_input() {
  const std::optional<std::string> writer = attachments_.writer();
  // The carry may have been completed or flushed by later input before the timer fires; then there
  // is nothing to release.
  if (!writer || !status::holds_partial_intro(input_carry_)) return;
  std::string data(input_carry_.begin(), input_carry_.end());
  input_carry_.clear();
  forward_writer_input(*writer, std::move(data));
}

void SessionCore::forward_writer_input(const std::string& client_id, std::string data) {
  // The filter may have held back or removed everything, and that must not count as writer
  // activity.
  if (data.empty()) return;
  size_.note_writer_input(attachments_, client_id);
  agent_.note_input(Clock::now());
  apply_size();
  // The paste is closed before the bytes are queued, so that typed input does not land inside it.
  close_open_paste();
  if (program_.enqueue_input(std::move(data)) == pty::EnqueueResult::busy) reject_busy_input(client_id);
}

namespace {

// Keeps a watcher's keystroke to one error. For Shift+A, the press of shift_left and both releases
// are dropped, and only the press of A is reported.
bool dropped_from_watcher(const protocol::Event& event) {
  using protocol::InputAction;
  static constexpr std::string_view kModifiers[] = {"shift_left", "shift_right", "control_left", "control_right",
                                                    "alt_left",   "alt_right",   "meta_left",    "meta_right",
                                                    "caps_lock",  "fn",          "fn_lock"};
  if (auto* key = event.get_if<protocol::event::Key>())
    return key->action == InputAction::release || key->composing ||
           std::find(std::begin(kModifiers), std::end(kModifiers), key->key) != std::end(kModifiers);
  if (auto* mouse = event.get_if<protocol::event::Mouse>()) return mouse->action != InputAction::press;
  return false;
}

}  // namespace

void SessionCore::client_event(const std::string& client_id, const protocol::Event& event) {
  AttachedClient* client = find(client_id);
  if (!client || !paste_.modes_known()) return;
  // Focus is kept for watchers too, but only the writer's is reported to the program.
  if (auto* focus = event.get_if<protocol::event::Focus>()) {
    client->focused = focus->focused;
    if (attachments_.writer() == client_id) send_focus_report();
    return;
  }
  if (attachments_.writer() != client_id) {
    if (!dropped_from_watcher(event)) reject_non_writer_input(client_id);
    return;
  }
  encode_writer_event(client_id, event);
}

bool SessionCore::send(std::vector<std::uint8_t> bytes) {
  close_open_paste();
  return program_.enqueue_input(std::string(bytes.begin(), bytes.end())) == pty::EnqueueResult::queued;
}

protocol::SessionInfo SessionCore::info() const {
  protocol::SessionInfo info;
  info.id = identity_.id;
  info.name = identity_.name;
  info.cwd = identity_.cwd;
  info.command = identity_.command;
  info.pid = identity_.pid;
  info.rows = size_.current().rows;
  info.cols = size_.current().cols;
  info.clients = info.attached_clients = attachments_.size();
  info.created_unix = identity_.created_unix;
  info.alive = true;
  info.status = agent_.word();
  if (identity_.workstream) {
    info.agent_id = identity_.workstream->agent_id;
    if (!identity_.workstream->project.empty()) info.project = identity_.workstream->project;
  }
  info.title = title_;
  info.writer_client_id = attachments_.writer();
  agent_.fill_info(info);
  return info;
}

// The clients get the chunk before the status scan and the ring: an echo
// reaches the socket with the least work in front of it.
void SessionCore::handle_output(Chunk chunk) {
  // Read before the model is fed, because model_stale may give the model up during this chunk; its
  // status queries are then still answered here.
  const bool answering = !vt_failure_;  // as it was before this chunk
  if (!vt_failure_ && model_.feed(chunk) == ModelFeed::stale)
    model_stale(fmt::format("VT sidecar fell more than {} MiB behind the PTY", ModelLink::kPendingLimit >> 20));
  auto fan = fan_out_stream(chunk);
  const status::Bytes answers = status_queries_.scan(*chunk);
  if (!answers.empty() && answering) program_.enqueue_input(std::string(answers.begin(), answers.end()));
  ring_.append(chunk);
  // Appending can push old bytes out of the ring, so markers are trimmed against its new first
  // offset.
  trim_stream_markers();
  remove_attachments(fan.dead);
  for (const auto& id : fan.resync) fall_behind(id);
}

}  // namespace plaxon::session

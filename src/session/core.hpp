// The state of one session and the operations of its task, apart from the
// loop (task.cpp). The core composes parts with one job each: the attached
// clients and the write token (attachments.hpp), size arbitration
// (size_arbiter.hpp), snapshot bookkeeping (snapshot_delivery.hpp), answer
// sync (answer_sync.hpp), the stream position (stream_position.hpp), the
// paste gate (paste_gate.hpp) and agent status (agent_status.hpp); what
// crosses parts is here: commands (commands.cpp), fan-out and resync
// (attachments.cpp), applying a size (size.cpp), snapshots (snapshots.cpp,
// snapshot_serve.cpp), the model's replies (model_replies.cpp).
//
// A SessionCore is entered only through its gate (core_gate.hpp): from the
// session's strand, or from a connection's thread while the task serves,
// always under the gate's lock. Its effects on the world (pty input, window
// size, the terminal model, the task's timers, probes) go through the ports
// (ports.hpp), so the rules run in tests with a recording fake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/broadcast.hpp"
#include "pty/pty.hpp"
#include "pty/writer.hpp"
#include "session/agent_status.hpp"
#include "session/answer_sync.hpp"
#include "session/attachments.hpp"
#include "session/mailbox.hpp"
#include "session/model/model.hpp"
#include "session/model_link.hpp"
#include "session/paste_gate.hpp"
#include "session/ports.hpp"
#include "session/registry.hpp"
#include "session/ring.hpp"
#include "session/settings.hpp"
#include "session/size_arbiter.hpp"
#include "session/snapshot_delivery.hpp"
#include "session/status/status_query.hpp"
#include "session/stream_position.hpp"

namespace plaxon::session {

struct CarriedStart;  // carry.hpp

struct SessionIdentity {
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  std::int32_t pid = 0;
  std::uint64_t created_unix = 0;
  std::optional<protocol::WorkstreamSpec> workstream;
};

class SessionCore : private StatusHost {
 public:
  SessionCore(SessionIdentity identity, pty::WindowSize size, std::shared_ptr<EventBroadcast> events,
              SessionPorts ports, const Settings& settings = {});

  // --- commands (commands.cpp) ---
  protocol::control::Attached attach(command::Attach attach);
  void set_answers(const command::SetAnswers& c);
  void request_snapshot_command(const std::string& client_id);
  bool claim_writer_command(const std::string& client_id);
  void detach(const std::string& client_id);
  void input(const std::string& client_id, std::vector<std::uint8_t> bytes);
  /// No input came after a held start of a status query's introducer: it
  /// goes to the program.
  void release_held_input();
  /// Focus is recorded; other events from a non-writer get one not_writer
  /// error unless they are silently dropped (key releases, composing keys,
  /// modifier keys, mouse events other than presses). The writer's events
  /// are encoded for the program once the terminal model exists.
  void client_event(const std::string& client_id, const protocol::Event& event);
  void viewport(const command::Viewport& c);
  /// False when the program's input backlog is full or the writer has gone.
  bool send(std::vector<std::uint8_t> bytes);
  protocol::SessionInfo info() const;

  // --- program output (commands.cpp) ---
  void handle_output(Chunk chunk);

  // --- write token (attachments.cpp) ---
  void announce_writer();
  void reject_non_writer_input(const std::string& client_id);
  void reject_busy_input(const std::string& client_id);

  // --- delivery (attachments.cpp) ---
  void grid_wanted();
  struct StreamFanOut {
    std::vector<std::string> dead;
    std::vector<std::string> resync;
  };
  StreamFanOut fan_out_stream(const Chunk& chunk);
  void fan_out_event(const protocol::Event& event);
  enum class HistoryStep { nothing, sent, more, drop };
  HistoryStep send_next_history(AttachedClient& client);
  void remove_attachments(const std::vector<std::string>& ids);
  /// A snapshot client whose output was refused: resynchronised now when
  /// it has no snapshot in flight and its connection holds little from
  /// before, else later (catch_up).
  void fall_behind(const std::string& client_id);
  /// Resynchronises the clients behind that may be now; drops one whose
  /// connection took nothing for the stalled-client limit.
  void catch_up(Clock::time_point now);
  bool clients_behind() const { return attachments_.any_behind(); }
  /// Replays the ring as stream bytes, stopping at a refusal; false when the
  /// channel closed.
  bool replay_ring(AttachedClient& client);

  // --- snapshots (snapshots.cpp) ---
  void start_snapshot(const std::string& client_id, bool scrollback);
  void request_snapshot(const std::string& client_id, std::uint64_t seq, bool with_scrollback);
  /// Serves the snapshots built at once (the model was idle when they were
  /// asked for) since the last call. Called after each command and wake,
  /// so only the newest request of a step reaches the client.
  void settle_snapshots();
  void serve_snapshot_failure(const std::string& client_id, std::uint64_t seq, const std::string& reason);
  void fail_pending_snapshots(const std::string& reason);
  /// One step of scrollback delivery for the first queued client.
  void deliver_history_step();
  bool history_pending() const { return snapshots_.history_pending(); }

  // --- size arbitration (size.cpp) ---
  void apply_size();

  // --- agent status (agent_status.cpp) ---
  /// Chooses the first agent profile and arms the model's tick for it.
  void start_agent_status();
  /// A hook report: publishes "status" (always), then returns true.
  bool set_status_report(const protocol::control::SetStatus& report, Clock::time_point now);
  void on_model_reports(const std::vector<model::ReportItem>& items);
  void on_model_tick(const model::reply::Tick& tick);
  /// Every 2 s: foreground probe, quiet check, stall check.
  void on_status_timer(Clock::time_point now);
  void on_probe_result(StatusProbeResult result, Clock::time_point now);
  /// Answers an Info command: at once, or, when it asks for a fresh
  /// foreground, once the probe that this starts (or one in flight) is back.
  void info_command(command::Info command);
  /// Answers every Info still waiting for a probe with what is known now.
  void answer_info_waiters();
  /// The state a handoff carries, and seeding it on adoption.
  const AgentStatus& agent_status() const { return agent_.status(); }
  void seed_agent_status(std::string_view word, const std::optional<protocol::CarriedClocks>& clocks,
                         Clock::time_point now);

  // --- terminal model (model_replies.cpp, snapshot_serve.cpp, answers.cpp,
  // client_input.cpp, stream.cpp) ---
  void on_model_reply(model::VtReply reply);
  /// The thread's reply channel closed.
  void model_closed();
  /// The model fell too far behind: stop it, snapshots from the ring.
  void model_stale(const std::string& reason);
  void serve_snapshot(model::VtSnapshot snapshot);
  void disconnect_grid_diff_clients(const std::string& reason);
  /// The shared input state of the model; `modes_known` false when an
  /// adopted session lost the program's modes (input events are ignored).
  void set_input_state(std::shared_ptr<model::SharedInputState> state, bool modes_known = true) {
    paste_.set_input_state(std::move(state), modes_known);
  }
  /// Answers in force before any writer has its own (carried ones).
  void set_carried_answers(std::optional<AnswerSettings> answers) { answer_sync_.set_carried(std::move(answers)); }
  /// Allows the model to answer for the session and brings its answers in step.
  void allow_answering();
  void sync_vt_answers();
  void close_open_paste();
  void send_focus_report();
  /// Resizes the model; terminal-stream clients get the "vt_resize" marker.
  void broadcast_vt_resize(pty::WindowSize size, bool reflow);
  bool paste_open() const { return paste_.open().has_value(); }
  bool input_modes_known() const { return paste_.modes_known(); }
  /// The answers the model gives now (the writer's, else carried ones).
  std::optional<AnswerSettings> answers_in_force() const;
  /// An adopted session: its ring, title and answers from the carried
  /// record (carry.cpp).
  void seed_carried(const CarriedStart& carried);

  // --- state ---
  const SessionIdentity& identity() const { return identity_; }
  const std::map<std::string, AttachedClient>& attachments() const { return attachments_.clients(); }
  const std::optional<std::string>& writer() const { return attachments_.writer(); }
  pty::WindowSize current_size() const { return size_.current(); }
  const ReplayRing& ring() const { return ring_; }
  const std::optional<std::string>& vt_failure() const { return vt_failure_; }
  const std::string& status() const { return agent_.word(); }
  /// Marks the terminal model given up for `reason`.
  void give_up_model(std::string reason) { vt_failure_ = std::move(reason); }

 private:
  AttachedClient* find(const std::string& client_id) { return attachments_.find(client_id); }
  void publish_roster_updated();
  /// The writer's input, past the query filter, to the program.
  void forward_writer_input(const std::string& client_id, std::string data);
  void start_resync(AttachedClient& client);
  /// The writer changed from `before`: announced to everyone.
  void writer_changed_from(const std::optional<std::string>& before);
  // Terminal model (files named above).
  bool to_model(model::VtRequest request);
  void fan_out_grid_diff(model::reply::GridDiff diff);
  void fan_out_keyframe(model::ScreenGrid grid);
  void queue_model_answers(std::string bytes);
  void queue_program_input(std::string bytes);
  void encode_writer_event(const std::string& client_id, const protocol::Event& event);
  bool resume_stream(AttachedClient& client, const protocol::ResumeSpec& resume);
  void trim_stream_markers() { stream_.trim(ring_.first_offset()); }
  // Agent status (agent_status.cpp).
  StatusContext status_context();
  void publish_event(protocol::Event event) override;
  void roster_changed() override;

  SessionIdentity identity_;
  std::shared_ptr<EventBroadcast> events_;
  ProgramPort& program_;
  ModelPort& model_;
  TaskPort& task_;
  StatusPort& status_work_;
  std::optional<std::string> title_;
  ReplayRing ring_;
  status::StatusQueryScanner status_queries_;
  status::Bytes input_carry_;
  Clock::duration stalled_client_limit_;
  std::optional<std::string> vt_failure_;
  bool grid_diffs_ = false;  // what the model was last told
  Attachments attachments_;
  SizeArbiter size_;
  SnapshotDelivery snapshots_;
  AnswerSync answer_sync_;
  StreamPosition stream_;
  PasteGate paste_;
  AgentStatusKeeper agent_;
  std::vector<async::Sender<protocol::SessionInfo>> info_waiters_;
};

/// "{} MiB" of the outbound limit, as messages show it.
std::string budget_limit_text();

}  // namespace plaxon::session

// The state of one session and the operations of its task, apart from the
// loop (task.cpp): attachments and the write token (attachments.cpp), size
// arbitration (size.cpp), commands (commands.cpp), program output
// (output.cpp), snapshot barriers and their delivery (snapshots.cpp).
//
// Only the session task touches a SessionCore; the effects on the world (pty
// input, window size, the terminal model, the redraw timer) go through the
// `Effects` functions, so the rules run in tests without a pty.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pty/pty.hpp"
#include "pty/writer.hpp"
#include "session/agent_status.hpp"
#include "session/handle.hpp"
#include "session/model/model.hpp"
#include "session/model_link.hpp"
#include "session/registry.hpp"
#include "session/ring.hpp"
#include "session/status/status_query.hpp"

namespace plaxon::session {

struct CarriedStart;  // carry.hpp

using Clock = std::chrono::steady_clock;

/// PLAXOND_STALLED_CLIENT_SECONDS (a positive whole number), else 60 s.
Clock::duration stalled_client_limit();

enum class Rendering : std::uint8_t { raw, snapshots, grid, vt_stream };

/// Output held back while a client waits for its snapshot.
struct Barrier {
  struct HeldChunk {
    Chunk bytes;
    std::uint64_t generation = 0;
  };
  std::vector<HeldChunk> held_chunks;  ///< charged to the budget
  std::vector<SessionOutput> held_outputs;
  std::uint64_t seq = 0;
  /// The budget refused output while waiting: the snapshot comes too late
  /// and the client is resynchronised again once it arrives.
  bool overflowed = false;
};

struct AttachedClient {
  std::string client_id;
  bool interactive = false;
  std::uint64_t attach_seq = 0;
  Rendering rendering = Rendering::raw;
  bool scrollback = false, vt_input = false, vt_answers = false;
  std::optional<Barrier> barrier;  ///< never for raw clients
  std::deque<std::shared_ptr<const protocol::Bytes>> history;
  std::optional<AnswerSettings> answers;
  std::optional<bool> focused;
  std::uint32_t overflows = 0;  ///< times resynchronised
  /// Fell behind and waits for its resync: output is not queued for it.
  bool behind = false;
  /// While behind: since when its connection took nothing, and the budget's
  /// progress count then.
  Clock::time_point stuck_since;
  std::uint64_t progress_seen = 0;
  async::Sender<SessionOutput> output;
  std::shared_ptr<OutboundBudget> budget;
  std::shared_ptr<DirectOutput> direct;
  // Size arbitration.
  pty::WindowSize size;
  bool size_valid = false;
  bool size_claim = false;
  std::optional<Clock::time_point> last_input;
};

/// A request to the terminal model for one client's snapshot.
struct SnapshotRequest {
  std::string client_id;
  std::uint64_t seq = 0;
  bool scrollback = false;
  bool native = false;
  bool cells = true;  ///< only a grid client draws from the cells
};

/// The session's effects on the world.
struct Effects {
  /// Queues input for the program (the pty writer); busy when its backlog is full.
  std::function<pty::EnqueueResult(std::string)> enqueue_input;
  /// Sets the pty's window size; returns the size the kernel kept.
  std::function<Result<pty::WindowSize>(pty::WindowSize)> set_window_size;
  /// Reads the terminal's foreground process group now.
  std::function<std::optional<pid_t>()> foreground_group;
  /// Sends a signal to a process group.
  std::function<void(pid_t, int)> signal_group;
  /// Sends a snapshot request to the terminal model; false when no model
  /// takes requests. Empty: there is no terminal model.
  std::function<bool(const SnapshotRequest&)> request_model_snapshot;
  /// Tells the terminal model whether grid diffs are wanted.
  std::function<void(bool)> grid_diffs;
  /// Tells the terminal model to resize.
  std::function<void(pty::WindowSize, bool reflow)> model_resize;
  /// Arms the redraw deadline (SIGWINCH to the foreground group later).
  std::function<void()> schedule_redraw;
  /// Calls catch_up() a little later (clients behind their output).
  std::function<void()> schedule_catch_up;
  /// Hands an output chunk to the terminal model under its backlog limit.
  /// Empty: there is no terminal model.
  std::function<ModelFeed(const Chunk&)> feed_model;
  /// Sends any other request to the terminal model; false once it is gone.
  std::function<bool(model::VtRequest)> send_model;
  /// Arms (or disarms) the terminal model's screen tick, with or without text.
  std::function<void(bool enable, bool include_text)> model_watch;
  /// Run probes on a blocking worker; results come back to on_probe_result.
  std::function<void(foreground::ProbeRequest)> start_foreground_probe;
  std::function<void(status::StallProbeRequest)> start_stall_probe;
  /// Picks the agent profile; empty: no agent is ever recognised.
  ProfileChooser choose_profile;
};

struct SessionIdentity {
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  std::int32_t pid = 0;
  std::uint64_t created_unix = 0;
  std::optional<protocol::WorkstreamSpec> workstream;
};

class SessionCore {
 public:
  SessionCore(SessionIdentity identity, pty::WindowSize size, std::shared_ptr<EventBroadcast> events, Effects effects);

  // --- commands (commands.cpp) ---
  AttachAnswer attach(command::Attach attach);
  void set_answers(const command::SetAnswers& c);
  void request_snapshot_command(const std::string& client_id);
  bool claim_writer_command(const std::string& client_id);
  void detach(const std::string& client_id);
  void input(const std::string& client_id, std::vector<std::uint8_t> bytes);
  /// Focus is recorded; other events from a non-writer get one not_writer
  /// error unless they are silently dropped (key releases, composing keys,
  /// modifier keys, mouse events other than presses). The writer's events
  /// are encoded for the program once the terminal model exists.
  void client_event(const std::string& client_id, const protocol::Event& event);
  void viewport(const command::Viewport& c);
  /// False when the program's input backlog is full or the writer has gone.
  bool send(std::vector<std::uint8_t> bytes);
  protocol::SessionInfo info() const;

  // --- program output (output.cpp) ---
  void handle_output(Chunk chunk);

  // --- write token (attachments.cpp) ---
  bool claim_writer(const std::string& client_id);
  void set_writer(std::optional<std::string> writer);
  void pick_writer();
  void announce_writer();
  void reject_non_writer_input(const std::string& client_id);
  void reject_busy_input(const std::string& client_id);
  void writer_after_departure(const std::string& client_id);

  // --- delivery (attachments.cpp) ---
  bool send_to_attachment(AttachedClient& client, SessionOutput item);
  /// Returns the chunks the old barrier held (the caller gives them back).
  std::vector<Barrier::HeldChunk> begin_barrier(AttachedClient& client, std::uint64_t seq);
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
  bool clients_behind() const;
  /// Replays the ring as stream bytes, stopping at a refusal; false when the
  /// channel closed.
  bool replay_ring(AttachedClient& client);

  // --- snapshots (snapshots.cpp) ---
  void start_snapshot(const std::string& client_id, bool scrollback);
  void request_snapshot(const std::string& client_id, std::uint64_t seq, bool with_scrollback);
  void serve_snapshot_failure(const std::string& client_id, std::uint64_t seq, const std::string& reason);
  void fail_pending_snapshots(const std::string& reason);
  /// One step of scrollback delivery for the first queued client.
  void deliver_history_step();
  bool history_pending() const { return !snapshot_queue_.empty(); }

  // --- size arbitration (size.cpp) ---
  std::optional<pty::WindowSize> owner_size() const;
  void make_size_owner(const std::string& client_id);
  void consider_size_owner(const std::string& client_id);
  void note_writer_input(const std::string& client_id);
  void owner_departed(const std::string& client_id);
  void apply_size();
  static bool reflow_for(const std::string& command);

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
  /// The state a handoff carries, and seeding it on adoption.
  const AgentStatus& agent_status() const { return agent_; }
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
  void set_input_state(std::shared_ptr<model::SharedInputState> state, bool modes_known = true);
  /// Answers in force before any writer has its own (carried ones).
  void set_carried_answers(std::optional<AnswerSettings> answers) { carried_answers_ = std::move(answers); }
  /// Allows the model to answer for the session and brings its answers in step.
  void allow_answering();
  void sync_vt_answers();
  void close_open_paste();
  void send_focus_report();
  /// Resizes the model; terminal-stream clients get the "vt_resize" marker.
  void broadcast_vt_resize(pty::WindowSize size, bool reflow);
  std::uint64_t stream_epoch() const { return stream_epoch_; }
  std::uint64_t stream_markers() const { return markers_; }
  bool paste_open() const { return open_paste_.has_value(); }
  bool input_modes_known() const { return input_modes_known_; }
  /// The answers the model gives now (the writer's, else carried ones).
  std::optional<AnswerSettings> answers_in_force() const;
  /// An adopted session: its ring, title and answers from the carried
  /// record (carry.cpp).
  void seed_carried(const CarriedStart& carried);

  // --- state ---
  const SessionIdentity& identity() const { return identity_; }
  const std::map<std::string, AttachedClient>& attachments() const { return attachments_; }
  const std::optional<std::string>& writer() const { return writer_; }
  const std::optional<std::string>& size_owner() const { return size_owner_; }
  pty::WindowSize current_size() const { return current_size_; }
  const ReplayRing& ring() const { return ring_; }
  const std::optional<std::string>& vt_failure() const { return vt_failure_; }
  const std::string& status() const { return status_; }
  std::uint64_t resync_count() const { return resync_count_; }
  /// How long a client behind its output may take nothing before it is
  /// dropped.
  void set_stalled_client_limit(Clock::duration limit) { stalled_client_limit_ = limit; }
  /// Marks the terminal model given up for `reason`.
  void give_up_model(std::string reason) { vt_failure_ = std::move(reason); }
  Effects& effects() { return effects_; }

 private:
  AttachedClient* find(const std::string& client_id);
  void publish_roster_updated();
  void give_back(AttachedClient& client, const std::vector<Barrier::HeldChunk>& chunks);
  void start_resync(AttachedClient& client);
  // Terminal model (files named above).
  bool to_model(model::VtRequest request);
  void fan_out_grid_diff(model::reply::GridDiff diff);
  void fan_out_keyframe(model::ScreenGrid grid);
  void queue_model_answers(std::string bytes);
  void queue_program_input(std::string bytes);
  void encode_writer_event(const std::string& client_id, const protocol::Event& event);
  bool resume_stream(AttachedClient& client, const protocol::ResumeSpec& resume);
  void trim_stream_markers();
  // Agent status (agent_status.cpp).
  void publish_status(protocol::event::Status event);
  /// Re-evaluates the profile; on a change (or forced) the matcher results
  /// are forgotten and the model's tick is armed for it.
  void choose_agent_profile(bool force);
  void foreground_tick();
  void merge_foreground(const foreground::ForegroundReport& report);
  void note_status_input(Clock::time_point now);
  void fill_status_info(protocol::SessionInfo& info) const;

  SessionIdentity identity_;
  std::shared_ptr<EventBroadcast> events_;
  Effects effects_;
  pty::WindowSize current_size_;
  std::optional<std::string> title_;
  std::string status_ = "unknown";
  ReplayRing ring_;
  status::StatusQueryScanner status_queries_;
  status::Bytes input_carry_;
  std::map<std::string, AttachedClient> attachments_;
  std::optional<std::string> writer_;
  std::optional<std::string> size_owner_;
  std::set<std::string> bystanders_;
  std::uint64_t attach_counter_ = 0;
  std::uint64_t snapshot_seq_ = 0;
  std::uint64_t resync_count_ = 0;
  Clock::duration stalled_client_limit_ = stalled_client_limit();
  std::optional<std::string> vt_failure_;
  std::deque<std::string> snapshot_queue_;
  // Terminal model.
  std::shared_ptr<model::SharedInputState> input_state_;
  bool input_modes_known_ = true;
  struct OpenPaste {
    std::string client_id;
    bool bracketed = false;
  };
  std::optional<OpenPaste> open_paste_;
  std::string held_answers_;  ///< model answers held while a paste is open
  std::optional<AnswerSettings> carried_answers_;
  bool writer_moved_ = false;  ///< carried answers give way once the token moves
  bool answering_allowed_ = false;
  std::optional<std::optional<AnswerSettings>> sent_answers_;
  std::optional<bool> sent_answering_, sent_host_answers_;
  std::uint64_t stream_epoch_ = 0;
  std::uint64_t markers_ = 0;
  struct StreamMarker {
    std::uint64_t offset = 0;
    protocol::event::VtResize event;
  };
  std::deque<StreamMarker> stream_markers_;
  AgentStatus agent_;
};

/// "{} MiB" of the outbound limit, as messages show it.
std::string budget_limit_text();

/// A fresh stream epoch: a random number below 2^53.
std::uint64_t draw_stream_epoch();

}  // namespace plaxon::session

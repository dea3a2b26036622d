// What a SessionCore does to the world, as four small interfaces grouped by
// what they act on: the program's terminal and processes (ProgramPort), the
// terminal model's thread (ModelPort), the session task's own wake-ups
// (TaskPort) and the blocking work of agent status (StatusPort). The core
// holds a reference to each, never empty; the session task implements them
// (task.cpp) and tests pass a recording fake
// (tests/support/session_ports/fake_ports.hpp).
// Each is called under the core's gate (core_gate.hpp), on whichever thread
// holds it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pty/pty.hpp"
#include "pty/writer.hpp"
#include "session/foreground/probe.hpp"
#include "session/handle.hpp"
#include "session/model/model.hpp"
#include "session/status/stall.hpp"
#include "session/status/state.hpp"

namespace plaxon::session {

/// A request to the terminal model for one client's snapshot.
struct SnapshotRequest {
  std::string client_id;
  std::uint64_t seq = 0;
  bool scrollback = false;
  bool native = false;
  bool cells = true;  ///< only a grid client draws from the cells
};

enum class ModelFeed : std::uint8_t { fed, stale, gone };

/// The program's terminal (the pty and its writer) and its processes.
class ProgramPort {
 public:
  /// Queues input for the program (the pty writer); busy when its backlog is full.
  virtual pty::EnqueueResult enqueue_input(std::string bytes) = 0;
  /// Sets the pty's window size; returns the size the kernel kept.
  virtual Result<pty::WindowSize> set_window_size(pty::WindowSize size) = 0;
  /// Reads the terminal's foreground process group now; none when it is closed.
  virtual std::optional<pid_t> foreground_group() = 0;
  /// Sends a signal to a process group.
  virtual void signal_group(pid_t group, int signal) = 0;

 protected:
  ~ProgramPort() = default;
};

/// The terminal model's thread. Every call returns at once; replies come
/// back through the session task's mailbox.
class ModelPort {
 public:
  /// Hands an output chunk over under the backlog limit.
  virtual ModelFeed feed(const Chunk& chunk) = 0;
  /// Sends any other request; false once the model is gone.
  virtual bool send(model::VtRequest request) = 0;
  /// Queues a snapshot request; false when no model takes requests.
  virtual bool request_snapshot(const SnapshotRequest& request) = 0;
  /// Builds the snapshot on the calling thread when the model is idle
  /// (nothing waits for it that changes the screen); none: it goes through
  /// request_snapshot.
  virtual std::optional<model::VtSnapshot> snapshot_at_once(const SnapshotRequest& request) = 0;
  /// Whether grid diffs are wanted.
  virtual void grid_diffs(bool on) = 0;
  virtual void resize(pty::WindowSize size, bool reflow) = 0;
  /// Arms (or disarms) the screen tick, with or without text.
  virtual void watch(bool enable, bool include_text) = 0;

 protected:
  ~ModelPort() = default;
};

/// Wake-ups of the session task that owns the core.
class TaskPort {
 public:
  /// Arms the redraw deadline (SIGWINCH to the foreground group later).
  virtual void schedule_redraw() = 0;
  /// Calls catch_up() a little later (clients behind their output).
  virtual void schedule_catch_up() = 0;
  /// Calls release_held_input() after status::kPartialIntroHold unless
  /// asked again before (each call starts the wait anew).
  virtual void schedule_input_release() = 0;
  /// Wakes the task to deliver scrollback queued by a snapshot served
  /// outside its loop.
  virtual void history_due() = 0;

 protected:
  ~TaskPort() = default;
};

/// The blocking work of agent status, off the lanes.
class StatusPort {
 public:
  /// Runs a probe on a blocking worker; its result comes back to
  /// SessionCore::on_probe_result.
  virtual void start_foreground_probe(foreground::ProbeRequest request) = 0;
  virtual void start_stall_probe(status::StallProbeRequest request) = 0;
  /// The agent profile of the session: the catalogue entry of the
  /// workstream's agent, else the one whose command has the file name of the
  /// foreground executable; none when nothing matches.
  virtual std::shared_ptr<const status::AgentProfile> choose_profile(
      std::optional<std::string_view> agent_id, std::optional<std::string_view> foreground_exe) = 0;

 protected:
  ~StatusPort() = default;
};

/// The core's ports; each must outlive the core.
struct SessionPorts {
  ProgramPort& program;
  ModelPort& model;
  TaskPort& task;
  StatusPort& status;
};

}  // namespace plaxon::session

// A recording stand-in for every port of a SessionCore (session/ports.hpp):
// what the core did to the world is kept in order, and the answers it gets
// are plain fields a test sets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/ports.hpp"

namespace plaxon::session {

struct FakePorts final : ProgramPort, ModelPort, TaskPort, StatusPort {
  SessionPorts ports() { return SessionPorts{*this, *this, *this, *this}; }

  // --- the program ---
  pty::EnqueueResult enqueue_input(std::string bytes) override {
    if (input_answer == pty::EnqueueResult::queued) written += bytes;
    return input_answer;
  }
  Result<pty::WindowSize> set_window_size(pty::WindowSize size) override {
    pty_sizes.push_back(size);
    return size;
  }
  std::optional<pid_t> foreground_group() override { return group; }
  void signal_group(pid_t g, int signal) override { signals.emplace_back(g, signal); }

  // --- the model; with model_alive false it takes nothing ---
  ModelFeed feed(const Chunk&) override { return model_alive ? feed_answer : ModelFeed::gone; }
  bool send(model::VtRequest request) override {
    if (!model_alive) return false;
    sent.push_back(std::move(request));
    return true;
  }
  bool request_snapshot(const SnapshotRequest& request) override {
    if (!model_alive) return false;
    snapshots.push_back(request);
    return true;
  }
  std::optional<model::VtSnapshot> snapshot_at_once(const SnapshotRequest& request) override {
    return at_once ? at_once(request) : std::nullopt;
  }
  void grid_diffs(bool on) override { send(model::request::GridDiffs{on}); }
  void resize(pty::WindowSize size, bool reflow) override {
    send(model::request::Resize{size.rows, size.cols, reflow});
  }
  void watch(bool enable, bool include_text) override { watches.emplace_back(enable, include_text); }

  // --- the task ---
  void schedule_redraw() override { ++redraws; }
  void schedule_catch_up() override { ++catch_ups; }
  void schedule_input_release() override { ++input_releases; }
  void history_due() override { ++history_wakes; }

  // --- status work ---
  void start_foreground_probe(foreground::ProbeRequest request) override { foreground_probes.push_back(request); }
  void start_stall_probe(status::StallProbeRequest request) override { stall_probes.push_back(std::move(request)); }
  std::shared_ptr<const status::AgentProfile> choose_profile(std::optional<std::string_view> agent_id,
                                                             std::optional<std::string_view> exe) override {
    return profiles ? profiles(agent_id, exe) : nullptr;
  }

  // Answers.
  pty::EnqueueResult input_answer = pty::EnqueueResult::queued;
  std::optional<pid_t> group;
  bool model_alive = true;
  ModelFeed feed_answer = ModelFeed::fed;
  /// Builds a snapshot at once; none when unset (every request is queued).
  std::function<std::optional<model::VtSnapshot>(const SnapshotRequest&)> at_once;
  /// Picks the agent profile; none when unset.
  std::function<std::shared_ptr<const status::AgentProfile>(std::optional<std::string_view>,
                                                            std::optional<std::string_view>)>
      profiles;

  // Records.
  std::string written;
  std::vector<pty::WindowSize> pty_sizes;
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<model::VtRequest> sent;
  std::vector<SnapshotRequest> snapshots;
  std::vector<std::pair<bool, bool>> watches;
  int redraws = 0;
  int catch_ups = 0;
  int input_releases = 0;
  int history_wakes = 0;
  std::vector<foreground::ProbeRequest> foreground_probes;
  std::vector<status::StallProbeRequest> stall_probes;
};

}  // namespace plaxon::session

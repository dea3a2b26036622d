// The answers of `server stop --json` and `server handoff --json`, and the
// readers of the three reports a client reads back from another machine
// (NodeStatus, StopOutcome, HandoffOutcome). The NodeStatus writer and the
// SessionSummary record live in lifecycle/node_status.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lifecycle/node_status.hpp"

namespace plaxon::client {

struct StopOutcome {
  bool stopped = false;
  std::vector<lifecycle::SessionSummary> busy;
  std::string message;
  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

struct HandoffOutcome {
  std::optional<std::int64_t> pid;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::uint64_t sessions = 0;
  std::string message;
  friend bool operator==(const HandoffOutcome&, const HandoffOutcome&) = default;
};

/// Alive and either running a command or with the agent status "working"
/// or "needs_you".
bool session_is_busy(const lifecycle::SessionSummary& session);

/// Pretty JSON (two spaces) and a line end.
std::string stop_outcome_json(const StopOutcome& outcome);
/// Compact JSON on one line and a line end.
std::string handoff_outcome_json(const HandoffOutcome& outcome);

/// Strict readers: one object, unknown keys ignored, repeated or missing
/// required keys refused.
Result<lifecycle::NodeStatus> read_node_status(std::string_view text);
Result<StopOutcome> read_stop_outcome(std::string_view text);
Result<HandoffOutcome> read_handoff_outcome(std::string_view text);

}  // namespace plaxon::client

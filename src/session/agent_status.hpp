// The agent status a session task keeps beside its terminal state: the
// status word and its clocks, the agent profile (which agent runs in the
// session and its matchers), the transcript path of the last hook report and
// the foreground-process record. SessionCore holds one; the operations on it
// are SessionCore members defined in agent_status.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/handoff_records.hpp"
#include "session/foreground/probe.hpp"
#include "session/status/stall.hpp"
#include "session/status/state.hpp"

namespace plaxon::session {

/// What the foreground probes found, as the session's info shows it.
struct ForegroundRecord {
  /// The terminal's foreground process group as last read.
  std::optional<pid_t> group;
  /// Something other than the child leads the foreground.
  bool job = false;
  std::optional<std::int32_t> pid;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> child_cwd;
  std::optional<std::string> child_executable;
  bool child_executable_replaced = false;
  /// The identity first seen at child_executable, for probes that cannot
  /// tell the inode of the running file (the macOS rules).
  std::optional<std::uint64_t> first_exe_inode;
  bool probe_in_flight = false;
  bool operator==(const ForegroundRecord&) const = default;
};

struct AgentStatus {
  status::StatusState state;
  /// The agent's transcript, from hook reports; read by the stall probe.
  std::optional<std::string> transcript_path;
  /// None when no catalogue agent matches the session.
  std::shared_ptr<const status::AgentProfile> profile;
  ForegroundRecord foreground;
};

/// A blocking probe's result on its way back into the session task.
using StatusProbeResult = std::variant<foreground::ForegroundReport, status::StallProbeResult>;

/// Chooses the agent profile of a session: the catalogue entry of the
/// workstream's agent, else the one whose command has the file name of the
/// foreground executable; none when nothing matches.
using ProfileChooser = std::function<std::shared_ptr<const status::AgentProfile>(
    std::optional<std::string_view> agent_id, std::optional<std::string_view> foreground_exe)>;

/// The chooser over the daemon's shared catalogue (loaded on first use;
/// a matcher set is compiled once per agent and kept).
ProfileChooser catalog_profile_chooser();

}  // namespace plaxon::session

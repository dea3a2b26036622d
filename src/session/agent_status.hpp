// The agent status a session task keeps beside its terminal state: the
// status word and its clocks, the agent profile (which agent runs in the
// session and its matchers), the transcript path of the last hook report and
// the foreground-process record. SessionCore holds one AgentStatusKeeper and
// hands it the session's context on each call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/handoff_records.hpp"
#include "session/foreground/probe.hpp"
#include "session/status/sources.hpp"
#include "session/status/stall.hpp"
#include "session/status/state.hpp"

namespace plaxon::session {

struct SessionIdentity;  // core.hpp
class ProgramPort;       // ports.hpp
class ModelPort;
class StatusPort;

using Clock = std::chrono::steady_clock;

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

/// Where agent status publishes: each status change goes to the broadcast
/// and the attachments; a changed foreground record changes the roster.
class StatusHost {
 public:
  virtual void publish_event(protocol::Event event) = 0;
  virtual void roster_changed() = 0;

 protected:
  ~StatusHost() = default;
};

/// The session as agent status sees it for one call.
struct StatusContext {
  const SessionIdentity& identity;
  std::optional<std::string>& title;  ///< a hook report may set it
  ProgramPort& program;
  ModelPort& model;
  StatusPort& work;
  StatusHost& host;
};

class AgentStatusKeeper {
 public:
  /// The status word the session's info shows.
  const std::string& word() const { return word_; }
  const AgentStatus& status() const { return agent_; }

  /// Fresh clocks; chooses the first agent profile and arms the model's
  /// tick for it.
  void start(const StatusContext& ctx, Clock::time_point now);
  /// The state a handoff carried.
  void seed(const StatusContext& ctx, std::string_view word, const std::optional<protocol::CarriedClocks>& clocks,
            Clock::time_point now);
  /// A hook report: publishes "status" (always).
  void hook_report(const StatusContext& ctx, const protocol::control::SetStatus& report, Clock::time_point now);
  // The terminal model's reports and screen ticks.
  void title(const StatusContext& ctx, std::string text, Clock::time_point now);
  void progress(const StatusContext& ctx, status::Progress value, Clock::time_point now);
  void program_status(const StatusContext& ctx, std::uint8_t aggregate, Clock::time_point now);
  void tick(const StatusContext& ctx, const status::Tick& tick, Clock::time_point now);
  void note_input(Clock::time_point now);
  /// Every 2 s: foreground probe, quiet check, stall check.
  void timer(const StatusContext& ctx, Clock::time_point now);
  void probe_result(const StatusContext& ctx, StatusProbeResult result, Clock::time_point now);
  void fill_info(protocol::SessionInfo& info) const;
  /// Reads the foreground group now and sees that a probe of it is on its
  /// way (one in flight for an older group is followed by another); false
  /// when no probe can be made, so the record stands as it is.
  bool refresh_foreground(const StatusContext& ctx);
  bool foreground_probe_pending() const { return agent_.foreground.probe_in_flight; }

 private:
  void publish(const StatusContext& ctx, protocol::event::Status event);
  /// Re-evaluates the profile; on a change (or forced) the matcher results
  /// are forgotten and the model's tick is armed for it.
  void choose_profile(const StatusContext& ctx, bool force);
  void foreground_tick(const StatusContext& ctx);
  void merge_foreground(const StatusContext& ctx, const foreground::ForegroundReport& report);

  std::string word_ = "unknown";
  AgentStatus agent_;
  // Someone waits for a probe of the current foreground group.
  bool fresh_wanted_ = false;
};

/// The chooser over the daemon's shared catalogue (loaded on first use;
/// a matcher set is compiled once per agent and kept).
ProfileChooser catalog_profile_chooser();

}  // namespace plaxon::session

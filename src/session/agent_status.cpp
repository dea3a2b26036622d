// Agent status of a session: hook reports, the terminal model's reports and
// screen ticks, the status timer (foreground probe, quiet check, stall check)
// and the results of the blocking probes. Every status change is stored in
// the session's info and published to the broadcast and the attachments.
#include <map>
#include <mutex>
#include <utility>

#include "agent/manifest/status_matchers.hpp"
#include "session/core.hpp"
#include "session/program.hpp"
#include "session/status/carry.hpp"
#include "session/status/sources.hpp"

namespace plaxon::session {
namespace {

// The view points into the identity's own string, so it holds only while that identity lives. An
// empty agent id counts as none, which lets the choice fall through to the foreground executable.
std::optional<std::string_view> workstream_agent(const SessionIdentity& identity) {
  if (identity.workstream && !identity.workstream->agent_id.empty()) return identity.workstream->agent_id;
  return std::nullopt;
}

std::optional<std::string> workstream_project(const SessionIdentity& identity) {
  if (identity.workstream && !identity.workstream->project.empty()) return identity.workstream->project;
  return std::nullopt;
}

}  // namespace

ProfileChooser catalog_profile_chooser() {
  // The chooser captures nothing. The lock and the map are statics, so every chooser made here
  // shares one set of compiled profiles.
  return [](std::optional<std::string_view> agent_id,
            std::optional<std::string_view> foreground_exe) -> std::shared_ptr<const status::AgentProfile> {
    // The catalogue is fixed for the process's life, so each agent's
    // matchers are compiled once.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const status::AgentProfile>, std::less<>> compiled;
    const agent::AgentCatalog& catalog = agent::shared_agent_catalog();
    const agent::AgentEntry* entry = agent::find_session_agent(catalog, agent_id, foreground_exe);
    // A miss is not recorded, so a session that matches no agent looks it up again on the next
    // choice.
    if (!entry) return nullptr;
    // The lock stays held while a profile is compiled, so two sessions asking for the same agent
    // get one shared object. choose_profile compares pointers to see a change, and a second copy
    // of the same agent's profile would look like another agent.
    std::lock_guard lock(mutex);
    if (auto found = compiled.find(entry->id); found != compiled.end()) return found->second;
    auto profile =
        std::make_shared<const status::AgentProfile>(agent::session_status_agent(catalog, entry->id, std::nullopt));
    compiled.emplace(entry->id, profile);
    return profile;
  };
}

void AgentStatusKeeper::publish(const StatusContext& ctx, protocol::event::Status event) {
  // The word is copied before the event is moved out on the next line. Setting it first also means
  // that whoever reads word() during the fan-out finds the new status.
  word_ = event.status;
  ctx.host.publish_event(protocol::Event(std::move(event)));
}

void AgentStatusKeeper::choose_profile(const StatusContext& ctx, bool force) {
  std::shared_ptr<const status::AgentProfile> chosen;
  std::optional<std::string_view> exe;
  if (agent_.foreground.child_executable) exe = *agent_.foreground.child_executable;
  chosen = ctx.work.choose_profile(workstream_agent(ctx.identity), exe);
  // A forced call goes on even when the choice is equal. At start the stored profile is null, so a
  // session without an agent would otherwise return here and the model would never be told to
  // watch nothing.
  if (!force && chosen == agent_.profile) return;
  agent_.profile = std::move(chosen);
  // These results came from the former agent's matchers. Kept, they would be weighed against the
  // new profile's results as if the same matchers had made them.
  agent_.state.last_title_result.reset();
  agent_.state.last_progress.reset();
  agent_.state.last_screen_result.reset();
  // Screen text is asked for only when the profile has screen matchers. A profile without them
  // gives watch(true, false), and no profile gives watch(false, false).
  const bool text = agent_.profile && agent_.profile->screen.has_value();
  ctx.model.watch(agent_.profile != nullptr, text);
}

void AgentStatusKeeper::start(const StatusContext& ctx, Clock::time_point now) {
  agent_.state = status::new_status_state(now);
  choose_profile(ctx, true);
}

void AgentStatusKeeper::seed(const StatusContext& ctx, std::string_view word,
                             const std::optional<protocol::CarriedClocks>& clocks, Clock::time_point now) {
  agent_.state = status::restore_status_state(word, clocks, now);
  // An empty carried word leaves word_ as it was, which is "unknown" on a new keeper.
  if (!word.empty()) word_ = std::string(word);
  choose_profile(ctx, true);
}

void AgentStatusKeeper::hook_report(const StatusContext& ctx, const protocol::control::SetStatus& report,
                                    Clock::time_point now) {
  // Unlike the reports below, a hook report has no "no change" outcome: whatever on_hook_report
  // returns is published. The title and the transcript path are handed over with it, and the stall
  // check later reads that path.
  publish(ctx, status::on_hook_report(agent_.state, report, now, ctx.identity.id, ctx.title, agent_.transcript_path));
}

// The profile may be null here, as in progress and tick. The state functions return an event only
// when there is something to publish, so most of the deciding is done there and this class just
// forwards.
void AgentStatusKeeper::title(const StatusContext& ctx, std::string text, Clock::time_point now) {
  if (auto event =
          status::on_title(agent_.state, agent_.profile.get(), std::move(text), now, ctx.identity.id, ctx.title))
    publish(ctx, std::move(*event));
}

void AgentStatusKeeper::progress(const StatusContext& ctx, status::Progress value, Clock::time_point now) {
  if (auto event = status::on_progress(agent_.state, agent_.profile.get(), value, now, ctx.identity.id, ctx.title))
    publish(ctx, std::move(*event));
}

void AgentStatusKeeper::program_status(const StatusContext& ctx, std::uint8_t aggregate, Clock::time_point now) {
  if (auto event = status::on_program_status(agent_.state, aggregate, now, ctx.identity.id, ctx.title))
    publish(ctx, std::move(*event));
}

void AgentStatusKeeper::tick(const StatusContext& ctx, const status::Tick& tick, Clock::time_point now) {
  if (auto event = status::on_tick(agent_.state, agent_.profile.get(), tick, now, ctx.identity.id, ctx.title))
    publish(ctx, std::move(*event));
}

void AgentStatusKeeper::note_input(Clock::time_point now) { status::note_input_time(agent_.state, now); }

void AgentStatusKeeper::foreground_tick(const StatusContext& ctx) {
  const SessionIdentity& identity = ctx.identity;
  if (identity.pid <= 0) return;
  ForegroundRecord& fg = agent_.foreground;
  const std::optional<pid_t> group = ctx.program.foreground_group();
  bool changed = false;
  // The pid and argv describe the former group's leader, so they are cleared until a probe of the
  // new group lands. The child's directory and executable stay, and choose_profile below still
  // works from the last known executable.
  if (group != fg.group) {
    fg.group = group;
    fg.pid.reset();
    fg.argv.reset();
    changed = true;
  }
  // The child leads its own group when nothing else has the foreground. With child pid 500, group
  // 620 is a job, while group 500 or no group at all is not.
  const bool job = group && *group != identity.pid;
  if (job != fg.job) {
    fg.job = job;
    changed = true;
  }
  // One probe runs at a time, and merge_foreground clears the flag. The probe is started even when
  // the group is unchanged, since the directory, argv or executable can change within a group. It
  // carries the group so that a late report can be told from a current one.
  if (!fg.probe_in_flight) {
    fg.probe_in_flight = true;
    ctx.work.start_foreground_probe(foreground::ProbeRequest{group, identity.pid, true, job});
  }
  if (!changed) return;
  choose_profile(ctx, false);
  ctx.host.roster_changed();
}

void AgentStatusKeeper::timer(const StatusContext& ctx, Clock::time_point now) {
  // The foreground goes first, because it may switch the profile and forget old matcher results
  // before the quiet and stall checks look at the state.
  foreground_tick(ctx);
  if (auto event = status::on_quiet_timer(agent_.state, now, ctx.identity.id, ctx.title))
    publish(ctx, std::move(*event));
  const std::string directory =
      status::probe_directory(agent_.foreground.child_cwd, workstream_project(ctx.identity), ctx.identity.cwd);
  // The check returns a probe only when one is due. The blocking work is handed to the status
  // port, and its result comes back through probe_result.
  auto probe = status::stall_check(agent_.state, now, status::stall_settings(), directory, agent_.transcript_path);
  if (probe) ctx.work.start_stall_probe(std::move(*probe));
}

void AgentStatusKeeper::merge_foreground(const StatusContext& ctx, const foreground::ForegroundReport& report) {
  ForegroundRecord& fg = agent_.foreground;
  // Cleared before the copy into "before" is taken. Otherwise the flag alone would make the two
  // records differ, and every probe would announce a roster change.
  fg.probe_in_flight = false;
  // A report for a group that has since left the foreground is discarded whole. If someone waits
  // for fresh data, a new tick starts a probe of the present group, so the pending flag is set
  // again and the waiters stay queued.
  if (report.foreground_pgrp != fg.group) {  // started for another group
    if (fresh_wanted_) foreground_tick(ctx);
    return;
  }
  fresh_wanted_ = false;
  const ForegroundRecord before = fg;
  fg.pid = report.leader;
  fg.argv = report.argv;
  fg.child_cwd = report.cwd;
  fg.child_executable = report.exe_path;
  // With the running file's inode, or with no path to compare, the decision is left to
  // executable_replaced. The other branch has to work from the path's inode alone.
  if (report.running_inode || !report.exe_path) {
    fg.child_executable_replaced = foreground::executable_replaced(report);
  } else {
    // No inode of the running file: the identity first seen at this path
    // stands for it.
    if (report.exe_path != before.child_executable) fg.first_exe_inode = report.exe_inode;
    // When a path is first seen with inode 10, the line above stores 10 and this gives false. A
    // later report of the same path with inode 11 gives true, and it stays true until the path
    // changes or inode 10 is seen again.
    fg.child_executable_replaced = report.exe_inode != fg.first_exe_inode;
  }
  if (fg == before) return;
  choose_profile(ctx, false);
  ctx.host.roster_changed();
}

void AgentStatusKeeper::probe_result(const StatusContext& ctx, StatusProbeResult result, Clock::time_point now) {
  if (const auto* report = std::get_if<foreground::ForegroundReport>(&result)) return merge_foreground(ctx, *report);
  const auto& stall = std::get<status::StallProbeResult>(result);
  // Published straight through the host and not through publish(), so a stall result leaves word_
  // unchanged.
  if (auto event = status::on_stall_probe_result(agent_.state, stall, now, status::stall_settings(), ctx.identity.id))
    ctx.host.publish_event(protocol::Event(std::move(*event)));
}

bool AgentStatusKeeper::refresh_foreground(const StatusContext& ctx) {
  // Set before the tick, because the probe already in flight may be for an older group. Its report
  // then fails the group test in merge_foreground, and this flag is what makes that method start
  // another.
  fresh_wanted_ = true;
  foreground_tick(ctx);
  // No probe is in flight when the session has no valid pid, as foreground_tick then returns at
  // once. The wish is withdrawn and the caller answers from the present record.
  if (!agent_.foreground.probe_in_flight) fresh_wanted_ = false;
  return agent_.foreground.probe_in_flight;
}

void AgentStatusKeeper::fill_info(protocol::SessionInfo& info) const {
  const ForegroundRecord& fg = agent_.foreground;
  info.foreground_pid = fg.pid;
  info.foreground_argv = fg.argv;
  // The session's own program counts as a job unless it is a shell at its
  // prompt or an agent, whose status says whether it works.
  const bool own_job = fg.argv && !agent_.profile && !interactive_shell_argv(*fg.argv);
  // The pid is required in both cases, so right after a group change this is false until the probe
  // reports, even if fg.job is already set.
  info.foreground_job = fg.pid.has_value() && (fg.job || own_job);
  info.child_cwd = fg.child_cwd;
  info.child_executable = fg.child_executable;
  info.child_executable_replaced = fg.child_executable_replaced;
}

// --- the core's side ---

StatusContext SessionCore::status_context() {
  // The context holds references into this core and must not outlive the call it is made for. The
  // core passes itself as the host, so published events and roster changes come back to the two
  // methods below.
  return StatusContext{identity_, title_, program_, model_, status_work_, *this};
}

void SessionCore::publish_event(protocol::Event event) { fan_out_event(event); }

void SessionCore::roster_changed() { publish_roster_updated(); }

void SessionCore::start_agent_status() { agent_.start(status_context(), Clock::now()); }

void SessionCore::seed_agent_status(std::string_view word, const std::optional<protocol::CarriedClocks>& clocks,
                                    Clock::time_point now) {
  agent_.seed(status_context(), word, clocks, now);
}

bool SessionCore::set_status_report(const protocol::control::SetStatus& report, Clock::time_point now) {
  agent_.hook_report(status_context(), report, now);
  return true;
}

void SessionCore::on_model_reports(const std::vector<model::ReportItem>& items) {
  // One time serves the whole batch, so reports that arrived together are judged at the same
  // instant.
  const auto now = Clock::now();
  const StatusContext ctx = status_context();
  for (const auto& item : items) {
    if (const auto* title = std::get_if<model::item::Title>(&item))
      agent_.title(ctx, title->text, now);
    else if (const auto* progress = std::get_if<model::item::Progress>(&item))
      agent_.progress(ctx, progress->value, now);
    else if (const auto* program = std::get_if<model::item::AgentStatus>(&item))
      agent_.program_status(ctx, program->value, now);
  }
}

void SessionCore::on_model_tick(const model::reply::Tick& tick) {
  agent_.tick(status_context(), status::Tick{tick.text, tick.bytes, tick.changed}, Clock::now());
}

void SessionCore::on_status_timer(Clock::time_point now) { agent_.timer(status_context(), now); }

void SessionCore::on_probe_result(StatusProbeResult result, Clock::time_point now) {
  agent_.probe_result(status_context(), std::move(result), now);
  // The waiters are answered only once no probe is pending. After a discarded report
  // merge_foreground may have started another, and answering then would hand out a record whose
  // pid and argv are still empty.
  if (!info_waiters_.empty() && !agent_.foreground_probe_pending()) answer_info_waiters();
}

void SessionCore::info_command(command::Info command) {
  // The reply is parked only when refresh_foreground reports a probe on its way, since only a
  // probe result releases it. Without one it is answered at once.
  if (command.fresh_foreground && agent_.refresh_foreground(status_context())) {
    info_waiters_.push_back(std::move(command.reply));
    return;
  }
  command.reply.send(info());
}

void SessionCore::answer_info_waiters() {
  if (info_waiters_.empty()) return;
  const protocol::SessionInfo now = info();
  // The list is emptied before the first send, so a waiter added while replies go out joins a new
  // list and the loop is not disturbed. All of them get the same info, built once.
  for (auto& waiter : std::exchange(info_waiters_, {})) waiter.send(now);
}

}  // namespace plaxon::session

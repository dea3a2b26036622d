// The adopting side of a handoff. Every descriptor named by the blob is
// checked before it is used: the listener must be a listening socket, each
// master a terminal claimed by no other session, each pid a real one.
#include "daemon/handoff_in.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "arrangement/startup.hpp"
#include "async/lanes.hpp"
#include "daemon/give_back.hpp"
#include "daemon/handoff_out.hpp"
#include "daemon/version.hpp"
#include "log/log.hpp"
#include "paths/environment.hpp"
#include "paths/paths.hpp"
#include "proc/lost_program.hpp"
#include "pty/fd_flags.hpp"
#include "pty/pty.hpp"
#include "session/settings.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace {

Status check_carried_session(const protocol::CarriedSession& record, int master) {
  if (!::isatty(master)) return fail("descriptor {} is not a terminal", master);
  // A pid that is no longer a child (reaped before it was carried) is
  // adopted without it: the session never signals or waits for it.
  if (record.pid <= 0) return fail("process {} is not a child of this daemon", record.pid);
  return {};
}

// The program of a session that is not taken over, and the foreground
// group of `terminal` (the session's own, or -1 when it has none).
proc::LostProgram program_of(const session::CarriedStart& start, int terminal) {
  proc::LostProgram program{start.record.pid > 0 ? start.record.pid : 0, 0};
  if (terminal >= 0)
    if (auto group = pty::foreground_group(terminal)) program.foreground = *group;
  return program;
}

}  // namespace

void bury_lost_session(const DaemonContext& daemon, const std::string& id) {
  auto& log = daemon.services.tombstones;
  if (!log) return;
  for (const auto& entry : log->roster_entries()) {
    if (entry.id != id) continue;
    log->bury(tombstone::make_tombstone(entry, protocol::EndReason::daemon_lost));
    Status written = log->write_tombstones();
    if (written) written = log->write_roster();
    if (!written) log::print("plaxond: could not record the loss of session {}: {}\n", id, written.error().to_string());
    return;
  }
}

Result<handoff::CarriedBlob> read_carried_blob(int fd) {
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return fail("descriptor {} is not open", fd);
  return handoff::read_handoff_blob(fd);
}

Result<proc::UniqueFd> adopt_carried_listener(int fd) {
  auto refuse = [fd](std::string why) {
    return fail(Error(std::move(why)).context(fmt::format("adopting the carried listener {}", fd)));
  };
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return refuse("not an open descriptor");
  if (!S_ISSOCK(st.st_mode)) return refuse("not a socket");
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
    return refuse("not a listening socket");
  proc::UniqueFd owned(fd);
  PLAXON_TRY(pty::set_cloexec(fd));
  if (auto st = pty::set_nonblocking(fd); !st)
    return fail(std::move(st.error()).context("making the carried listener non-blocking"));
  return owned;
}

std::vector<session::CarriedStart> carried_starts(handoff::CarriedBlob& blob) {
  std::vector<session::CarriedStart> starts;
  std::set<int> claimed = {0, 1, 2, blob.blob.listener_fd};
  for (std::size_t i = 0; i < blob.blob.sessions.size(); ++i) {
    session::CarriedStart start;
    start.record = std::move(blob.blob.sessions[i]);
    // A number the listener or another session already claims is not taken
    // over twice; adoption then refuses the session.
    if (claimed.insert(start.record.master_fd).second) start.master.reset(start.record.master_fd);
    start.ring = std::move(blob.bodies[i].ring);
    start.native = std::move(blob.bodies[i].native);
    start.pending = std::move(blob.bodies[i].pending);
    starts.push_back(std::move(start));
  }
  return starts;
}

Status adopt_session(const DaemonContext& daemon, session::CarriedStart start) {
  const std::string id = start.record.id;
  auto started = [&]() -> Result<session::SessionHandle> {
    if (!start.master) return fail("descriptor {} is claimed twice", start.record.master_fd);
    PLAXON_TRY(check_carried_session(start.record, start.master.get()));
    return session::start_carried_session(daemon.services, std::move(start));
  }();
  if (!started) return fail(std::move(started.error()).context("adopting session"));
  auto lock = daemon.services.registry->lock();
  daemon.services.registry->insert_locked(std::move(*started));
  return {};
}

Result<AdoptedSessions> adopt_carried_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions,
                                               bool all_or_none) {
  AdoptedSessions out;
  // Held on every way out but success: a failure gives the sessions back
  // or ends the process.
  out.release_lanes = async::hold_lanes();
  // A failure leaves every carried descriptor open: the way back runs the
  // previous image with them.
  struct KeepOpen {
    std::vector<session::CarriedStart>& sessions;
    AdoptedSessions& out;
    bool keep;
    ~KeepOpen() {
      if (!keep) return;
      // Dropping the hold would release it: a session already started
      // would read its terminal before the way back runs.
      (void)new std::function<void()>(std::move(out.release_lanes));
      for (auto& start : sessions) (void)start.master.release();
      for (auto& fd : out.carried_fds) (void)fd.release();
    }
  } keep_open{sessions, out, all_or_none};
  std::vector<arrangement::LiveSessionDir> live;
  for (auto& start : sessions) {
    const std::string id = start.record.id;
    const std::string cwd = start.record.cwd;
    // A number claimed twice is another's terminal; one that is not a
    // terminal has no foreground group.
    proc::LostProgram program = program_of(start, -1);
    auto refuse = [&](const Error& why) {
      log::print("plaxond: could not adopt session {} after handoff: {}\n", id, why.to_string());
      out.refused.push_back({id, why.to_string(), program});
    };
    if (!start.master) {
      refuse(Error(fmt::format("descriptor {} is claimed twice", start.record.master_fd)).context("adopting session"));
      continue;
    }
    if (auto checked = check_carried_session(start.record, start.master.get()); !checked) {
      refuse(std::move(checked.error()).context("adopting session"));
      continue;
    }
    program = program_of(start, start.master.get());
    PLAXON_TRY(start_fault(StartPoint::adopting));
    proc::UniqueFd own(::fcntl(start.master.get(), F_DUPFD_CLOEXEC, 3));
    if (!own) {
      Error why = Error::errno_error(errno).context(fmt::format("duplicating the terminal of session {}", id));
      if (all_or_none) return fail(std::move(why));
      refuse(why);
      continue;
    }
    out.carried_fds.push_back(std::exchange(start.master, std::move(own)));
    // One that cannot start is refused: its program is ended once the
    // sessions are this image's, as every refused one's is.
    start.keep_program = true;
    if (auto adopted = adopt_session(daemon, std::move(start)); !adopted) {
      if (all_or_none) return fail(std::move(adopted.error()).context(fmt::format("session {}", id)));
      refuse(adopted.error());
      continue;
    }
    ++out.adopted;
    live.push_back({id, cwd});
  }
  if (daemon.view) arrangement::place_unplaced_sessions(*daemon.view, live);
  keep_open.keep = false;
  return out;
}

std::string given_back_text(const std::string& why, const AdoptedSessions& adopted) {
  std::string text =
      fmt::format("{}; {} of {} session(s) back", why, adopted.adopted, adopted.adopted + adopted.refused.size());
  for (const auto& refused : adopted.refused) text += fmt::format("; session {} is lost ({})", refused.id, refused.why);
  return text;
}

void run_adopted_sessions(const DaemonContext& daemon, AdoptedSessions adopted, const std::string& from_build,
                          const std::optional<std::string>& given_back) {
  adopted.carried_fds.clear();
  if (adopted.release_lanes) adopted.release_lanes();
  // Refused sessions are held by no daemon.
  for (const auto& refused : adopted.refused) end_lost_session(daemon, {refused.id, refused.program});
  if (given_back) {
    log::print("plaxond: the handoff did not happen: {}; {} of {} session(s) back on plaxond {}\n", *given_back,
               adopted.adopted, adopted.adopted + adopted.refused.size(), kProductVersion);
  } else {
    log::print("plaxond: handoff from {} to {} complete — {} session(s) carried\n", from_build, kProductVersion,
               adopted.adopted);
  }
  for (const auto& refused : adopted.refused)
    log::print("plaxond: session {} is lost: {}; its program is hung up\n", refused.id, refused.why);
}

namespace {

std::optional<Result<handoff::CarriedBlob>> handed_blob;

}  // namespace

void begin_handoff_start(int fd) {
  try {
    auto blob = read_carried_blob(fd);
    if (!blob) {
      handed_blob = fail(std::move(blob.error()).context("reading the handoff blob"));
      return;
    }
    const paths::Environment env = paths::Environment::current();
    // Taking the listener over makes it this image's; a duplicate outlives
    // a start that fails, to go back with the sessions.
    proc::UniqueFd spare(::fcntl(blob->blob.listener_fd, F_DUPFD_CLOEXEC, 3));
    const auto settings = session::Settings::from_environment(env);
    Status armed =
        arm_give_back(*blob, std::move(spare), paths::socket_dir(env), settings.start_deadline, settings.hangup_grace);
    // Sessions given back have nowhere further to go; that is no news.
    if (!armed && !blob->blob.given_back_because)
      log::print("plaxond: {}; a start that fails would lose the sessions\n", armed.error().to_string());
    handed_blob = std::move(*blob);
  } catch (const std::exception& e) {
    handed_blob = fail(Error(e.what()).context("reading the handoff blob"));
  }
}

Result<handoff::CarriedBlob> take_handoff_blob() {
  if (!handed_blob) return fail("no handoff blob was read");
  auto blob = std::move(*handed_blob);
  handed_blob.reset();
  return blob;
}

LostSession lost_session_of(const session::CarriedStart& start) {
  return {start.record.id, program_of(start, start.master ? start.master.get() : -1)};
}

void end_lost_session(const DaemonContext& daemon, const LostSession& lost) {
  bury_lost_session(daemon, lost.id);
  proc::end_program_later(daemon.services.executor, lost.program, daemon.services.settings.hangup_grace);
}

std::vector<LostSession> put_back_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions) {
  std::vector<LostSession> lost;
  for (auto& start : sessions) {
    const std::string id = start.record.id;
    LostSession loss = lost_session_of(start);
    // One that cannot be put back is ended by the caller.
    start.keep_program = true;
    if (auto adopted = adopt_session(daemon, std::move(start)); !adopted) {
      log::print("plaxond: session {} could not be put back: {}\n", id, adopted.error().to_string());
      lost.push_back(std::move(loss));
    }
  }
  if (daemon.view) daemon.view->set_frozen(false);
  daemon.services.registry->set_draining(false);
  return lost;
}

}  // namespace plaxon::daemon

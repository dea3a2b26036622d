// The adopting side of a handoff. Every descriptor named by the blob is
// checked before it is used: the listener must be a listening socket, each
// master a terminal claimed by no other session, each pid a real one.
#include "daemon/handoff_in.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/core.h>

#include "arrangement/startup.hpp"
#include "daemon/version.hpp"
#include "handoff/exec.hpp"
#include "handoff/staging.hpp"
#include "log/log.hpp"
#include "pty/fd_flags.hpp"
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

void record_loss(const DaemonContext& daemon, const std::string& id) {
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

}  // namespace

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

void adopt_carried_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions,
                            const std::string& from_build, const std::optional<std::string>& given_back) {
  std::size_t carried = 0;
  std::vector<arrangement::LiveSessionDir> live;
  for (auto& start : sessions) {
    const std::string id = start.record.id;
    const std::string cwd = start.record.cwd;
    if (auto adopted = adopt_session(daemon, std::move(start)); !adopted) {
      log::print("plaxond: could not adopt session {} after handoff: {}\n", id, adopted.error().to_string());
      record_loss(daemon, id);
      continue;
    }
    ++carried;
    live.push_back({id, cwd});
  }
  if (given_back)
    log::print("plaxond: the handoff did not happen: {}; {} session(s) back on plaxond {}\n", *given_back, carried,
               kProductVersion);
  else
    log::print("plaxond: handoff from {} to {} complete — {} session(s) carried\n", from_build, kProductVersion,
               carried);
  if (daemon.view) arrangement::place_unplaced_sessions(*daemon.view, live);
}

Result<GiveBack> prepare_give_back(const handoff::CarriedBlob& carried, int listener, std::string why,
                                   const std::filesystem::path& socket_dir) {
  if (!carried.blob.previous_image_fd) return fail("the image that handed them over left no way back");
  if (listener < 0) return fail("the carried listener could not be kept");
  protocol::Blob blob = carried.blob;
  GiveBack back;
  back.image = *blob.previous_image_fd;
  // The image that takes them back has nobody to give them to.
  blob.previous_image_fd.reset();
  blob.listener_fd = listener;
  blob.given_back_because = std::move(why);
  std::vector<handoff::SessionBodies> bodies;
  for (const auto& body : carried.bodies) {
    handoff::SessionBodies out;
    if (!body.ring.empty()) out.ring.emplace_back(body.ring);
    out.native = body.native;
    if (!body.pending.empty()) out.pending.emplace_back(body.pending);
    bodies.push_back(std::move(out));
  }
  PLAXON_TRY_ASSIGN(back.staging, handoff::open_staging_file(socket_dir, ::getpid()));
  back.keep = {listener, back.staging.get()};
  for (const auto& session : blob.sessions) back.keep.push_back(session.master_fd);
  Status ready = handoff::write_handoff_blob(back.staging.get(), blob, bodies);
  if (ready) ready = handoff::finish_staging(back.staging.get());
  if (!ready) return fail(std::move(ready.error()).context("writing the blob to give back"));
  back.args = handoff::handoff_arguments(handoff::own_arguments(), back.staging.get());
  back.message = fmt::format("plaxond: {}; giving every session back to the image that handed them over\n",
                             *blob.given_back_because);
  return back;
}

Error exec_give_back(const GiveBack& back) {
  for (const int fd : back.keep)
    if (Status kept = pty::clear_cloexec(fd); !kept)
      return std::move(kept.error()).context("keeping the carried descriptors");
  log::print("{}", back.message);
  std::fflush(nullptr);
  return handoff::exec_handoff_image(back.image, back.args, back.keep).error();
}

Error give_back_sessions(const handoff::CarriedBlob& carried, int listener, const Error& why,
                         const std::filesystem::path& socket_dir) {
  auto back = prepare_give_back(
      carried, listener, fmt::format("plaxond {} did not start: {}", kProductVersion, why.to_string()), socket_dir);
  if (!back) return std::move(back.error());
  return exec_give_back(*back);
}

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What the crash handler runs with, written before it is installed and read
// only by it.
std::optional<GiveBack> armed;
std::vector<char*> armed_argv;
std::array<struct sigaction, std::size(kFatalSignals)> before_arming{};
stack_t stack_before_arming{};
alignas(16) char crash_stack[64 * 1024];

// Async-signal-safe only: the staged blob goes back with the previous image.
extern "C" void give_back_on_crash(int sig) {
  // Nothing opened during the start-up but the carried descriptors reaches
  // the previous image.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  for (const int fd : armed->keep) ::fcntl(fd, F_SETFD, 0);
  (void)!::write(STDERR_FILENO, armed->message.data(), armed->message.size());
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int other = 1; other < NSIG; ++other)
    if (other != SIGKILL && other != SIGSTOP) ::sigaction(other, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, armed->image, "", armed_argv.data(), environ, AT_EMPTY_PATH);
  // No way back: the signal, now at its default, ends the process.
  ::raise(sig);
}

}  // namespace

Status arm_give_back_on_crash(const handoff::CarriedBlob& carried, int listener,
                              const std::filesystem::path& socket_dir) {
  PLAXON_TRY_ASSIGN(GiveBack back, prepare_give_back(carried, listener,
                                                     fmt::format("plaxond {} crashed while starting (a fatal signal)",
                                                                 kProductVersion),
                                                     socket_dir));
  armed = std::move(back);
  armed_argv = {const_cast<char*>("plaxond")};
  for (auto& arg : armed->args) armed_argv.push_back(arg.data());
  armed_argv.push_back(nullptr);
  stack_t stack{};
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  ::sigaltstack(&stack, &stack_before_arming);
  struct sigaction on_crash {};
  on_crash.sa_handler = give_back_on_crash;
  on_crash.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigfillset(&on_crash.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    ::sigaction(kFatalSignals[i], &on_crash, &before_arming[i]);
  return {};
}

void disarm_give_back_on_crash() {
  if (!armed) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &before_arming[i], nullptr);
  ::sigaltstack(&stack_before_arming, nullptr);
  armed.reset();
  armed_argv.clear();
}

std::vector<std::string> put_back_sessions(const DaemonContext& daemon, std::vector<session::CarriedStart> sessions) {
  std::vector<std::string> lost;
  for (auto& start : sessions) {
    const std::string id = start.record.id;
    if (auto adopted = adopt_session(daemon, std::move(start)); !adopted) {
      log::print("plaxond: session {} could not be put back: {}\n", id, adopted.error().to_string());
      lost.push_back(id);
    }
  }
  if (daemon.view) daemon.view->set_frozen(false);
  daemon.services.registry->set_draining(false);
  return lost;
}

}  // namespace plaxon::daemon

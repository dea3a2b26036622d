// Session creation: id, program, environment, pty and child, then the
// session task and the registry entry. The registry lock is taken only to
// reserve the id and to insert the handle; everything slow runs unlocked.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/core.h>

#include "async/lanes.hpp"
#include "paths/paths.hpp"
#include "proc/spawn.hpp"
#include "pty/fd_flags.hpp"
#include "pty/master.hpp"
#include "session/files.hpp"
#include "session/lasting.hpp"
#include "session/program.hpp"
#include "session/services.hpp"
#include "session/task.hpp"
#include "session_env/session_env.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::session {

namespace {

int pre_exec_hook(void* arg) { return pty::child_pre_exec(*static_cast<int*>(arg)); }

struct Launched {
  proc::UniqueFd master;
  proc::Child child;
};

/// Opens the pty, flags the master and starts the program on the slave.
Result<Launched> launch(const proc::SpawnOptions& base, pty::WindowSize size, const std::string& cwd) {
  PLAXON_TRY_ASSIGN(pty::PtyPair pair, pty::open_pty(size));
  PLAXON_TRY(pty::check_fd_flags(pair.master.get()));
  PLAXON_TRY(pty::set_nonblocking(pair.master.get()));
  PLAXON_TRY(pty::set_cloexec(pair.slave.get()));
  if (pair.slave.get() < 3) {  // 0-2 get the null device before the hook runs
    proc::UniqueFd moved(::fcntl(pair.slave.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail(Error::errno_error(errno).context("moving the pty slave"));
    pair.slave = std::move(moved);
  }
  int slave = pair.slave.get();
  proc::SpawnOptions options = base;
  options.group = proc::ProcessGroup::inherit;  // the hook makes the new session
  options.pre_exec = &pre_exec_hook;
  options.pre_exec_arg = &slave;
  auto child = proc::spawn(options);
  pair.slave.reset();
  if (!child) {
    std::error_code ec;
    if (!cwd.empty() && child.error().code() == std::errc::no_such_file_or_directory &&
        !std::filesystem::is_directory(cwd, ec))
      return fail("session directory '{}' no longer exists", cwd);
    return fail(std::move(child.error()).context(fmt::format("spawning session program '{}'", options.program)));
  }
  return Launched{std::move(pair.master), std::move(*child)};
}

/// Registers the master and starts the session task.
Result<SessionHandle> start_on_master(const SessionServices& services, const boost::asio::any_io_executor& lane,
                                      const SessionIdentity& identity, pty::WindowSize size, Launched launched) {
  const pid_t pid = launched.child.pid;
  auto master = pty::register_pty_master(lane, std::move(launched.master));
  if (!master) {
    ::kill(-pid, SIGKILL);
    proc::kill_and_reap(pid);
    return fail(std::move(master.error()));
  }
  return start_session_task(services,
                            SessionStart{identity, size, std::move(*master), std::move(launched.child), nullptr});
}

// The roster entry of a session just started, as its first info gives it;
// its write starts beside the view's.
void enter_in_roster(const SessionServices& services, const SessionIdentity& identity) {
  if (!services.tombstones) return;
  protocol::RosterEntry entry;
  entry.id = identity.id;
  entry.name = identity.name;
  entry.cwd = identity.cwd;
  entry.command = identity.command;
  entry.created_unix = identity.created_unix;
  if (identity.workstream) entry.agent_id = identity.workstream->agent_id;
  entry.status = std::string(protocol::status_words::kUnknown);
  if (services.tombstones->add_roster_entry(entry)) services.tombstones->write_soon("could not record live session");
}

std::uint64_t unix_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// `finish(started)` runs on the lasting thread right after the session task
// is started (or has failed to start); a failure before that leaves it uncalled.
Result<SessionHandle> create(const SessionServices& services, const protocol::CreateSpec& spec, const std::string& id,
                             const std::function<void(const Result<SessionHandle>&)>& finish) {
  SessionIdentity identity;
  identity.id = id;
  identity.name = spec.name.value_or(id);
  identity.cwd = spec.cwd.value_or("");
  identity.workstream = spec.workstream;

  const auto env = paths::Environment::current();
  // Without a directory a session starts in the home directory, wherever
  // the daemon itself was started.
  if (identity.cwd.empty()) identity.cwd = env.get_nonempty("HOME").value_or("");
  const std::optional<std::string> bin_dir = session_bin_dir();
  ProgramInputs inputs{user_shell(), env.get("SHELL").value_or("/bin/sh"), bin_dir};
  if (inputs.login_shell.empty()) inputs.login_shell = "/bin/sh";
  const SessionProgram program = choose_program(spec, inputs);
  identity.command = program.shown;

  session_env::SessionEnvRequest request;
  request.daemon_env = env;
  request.spec_env = spec.env;
  request.session_id = id;
  request.socket_path = paths::socket_path(env).string();
  request.bin_dir = bin_dir;
  request.program = program.program;
  if (session_env::is_zsh_program(program.program)) request.zsh_dir = prepare_zsh_integration();

  proc::SpawnOptions options;
  options.program = program.program;
  options.argv.push_back(program.login_shell ? login_argv0(program.program) : program.program);
  options.argv.insert(options.argv.end(), program.args.begin(), program.args.end());
  options.env = session_env::build_session_env(request, session_env::installed_locales());
  if (!identity.cwd.empty()) options.cwd = identity.cwd;

  const pty::WindowSize size{spec.rows, spec.cols};
  PLAXON_TRY_ASSIGN(Launched launched, launch(options, size, identity.cwd));
  identity.pid = launched.child.pid;
  identity.created_unix = unix_seconds();
  const auto lane = async::this_lane_or_next(services.executor);
  std::optional<Result<SessionHandle>> started;
  make_lasting([&] {
    started = start_on_master(services, lane, identity, size, std::move(launched));
    if (*started) enter_in_roster(services, identity);
    finish(*started);
  });
  return std::move(*started);
}

}  // namespace

Result<std::string> spawn_session(const SessionServices& services, const protocol::CreateSpec& spec,
                                  const std::function<void(const std::string& id)>& started) {
  auto id = services.registry->begin_creation();
  if (!id) return fail("daemon is draining");
  // Registered in the same hand-over to the lasting thread that starts it.
  bool finished = false;
  auto finish = [&](const Result<SessionHandle>& handle) {
    services.registry->finish_creation(*id, handle ? std::optional<SessionHandle>(*handle) : std::nullopt);
    finished = true;
    if (handle && started) started(*id);
  };
  auto handle = create(services, spec, *id, finish);
  if (!finished) make_lasting([&] { services.registry->finish_creation(*id, std::nullopt); });
  if (!handle) return fail(std::move(handle.error()).context("spawning session"));
  return *id;
}

}  // namespace plaxon::session

// A program on a fresh pty: open, flag the master, spawn with the hook.
#include "pty/spawn_pty.hpp"

#include <fcntl.h>

#include <cerrno>

#include "pty/fd_flags.hpp"

namespace plaxon::pty {
namespace {

int pre_exec_hook(void* arg) { return child_pre_exec(*static_cast<int*>(arg)); }

}  // namespace

Result<PtyChild> spawn_on_pty(const PtyChildSpec& spec) {
  PLAXON_TRY_ASSIGN(PtyPair pair, open_pty(spec.size));
  PLAXON_TRY(check_fd_flags(pair.master.get()));
  PLAXON_TRY(set_nonblocking(pair.master.get()));
  // Keep other children from inheriting the slave; and keep it above 0-2,
  // which the child fills with the null device before the hook runs.
  if (auto st = set_cloexec(pair.slave.get()); !st) return fail(std::move(st.error()));
  if (pair.slave.get() < 3) {
    proc::UniqueFd moved(::fcntl(pair.slave.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail(Error::errno_error(errno).context("moving the pty slave"));
    pair.slave = std::move(moved);
  }
  int slave = pair.slave.get();
  proc::SpawnOptions options;
  options.program = spec.program;
  options.argv = spec.argv;
  options.env = spec.env;
  options.cwd = spec.cwd;
  options.group = proc::ProcessGroup::inherit;  // the hook makes the new session
  options.pre_exec = &pre_exec_hook;
  options.pre_exec_arg = &slave;
  auto child = proc::spawn(options);
  pair.slave.reset();
  if (!child) return fail(std::move(child.error()));
  return PtyChild{std::move(pair.master), std::move(*child)};
}

}  // namespace plaxon::pty

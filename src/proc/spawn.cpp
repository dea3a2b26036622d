// Process start for every child of the daemon and the client. The child is a
// vfork-style clone (CLONE_VM | CLONE_VFORK) on a stack of its own: it shares
// the parent's memory until exec, so starting a child costs the same whatever
// the size of the daemon. A fork would mark every page of a big, busy,
// many-threaded daemon copy-on-write, and every thread would then fault on
// its next write to each of them.
//
// Everything the child needs (argument and environment arrays, candidate
// program paths, the null device, the list of descriptors to keep) is
// prepared before the clone: until exec the child makes only
// async-signal-safe system calls and writes nothing but the scratch space of
// `Prepared`. Every signal is blocked around the clone, so no handler of the
// parent runs on the child's stack; the child resets the dispositions before
// unblocking. A CLOEXEC pipe carries a failing step and its errno back to the
// parent; end of file on it means exec succeeded.
#include "proc/spawn.hpp"
#include "proc/signal_reset.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plaxon::proc {
namespace {

enum Stage : int {
  kStageAffinity,
  kStageSignals,
  kStageGroup,
  kStageDescriptors,
  kStageHook,
  kStageChdir,
  kStageClose,
  kStageExec,
};

struct ChildFailure {
  int stage;
  int err;
};

/// The prepared, allocation-free view of SpawnOptions used in the child.
struct Prepared {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates;
  std::vector<int> keep;   // scratch space for the child: kept descriptors
  std::vector<int> temps;  // scratch space for the child: moved parents
  int null_fd = -1;
  int max_fd = 1024;
};

std::string path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return "/usr/local/bin:/usr/bin:/bin";
}

// Whether exec of `candidate` certainly fails with ENOENT or ENOTDIR, which
// the child would pass over: a relative candidate is looked up from the
// directory the child changes to.
bool certainly_missing(const std::string& candidate, const std::optional<std::string>& cwd) {
  const std::string where = candidate.starts_with('/') || !cwd || cwd->empty() ? candidate : *cwd + "/" + candidate;
  if (::faccessat(AT_FDCWD, where.c_str(), F_OK, AT_EACCESS) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The paths exec tries in turn, as execvp: a name with a slash as it is,
// else each PATH entry in order (an empty entry is the working directory).
// Entries where the name certainly does not exist are left out here, so the
// child (which the parent waits for) usually makes one exec; the others
// stay, so what exec reports (EACCES beside ENOENT…) is the kernel's own.
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env,
                                            const std::optional<std::string>& cwd) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  const std::string path = path_of(env);
  std::size_t start = 0;
  for (;;) {
    const auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (!certainly_missing(candidate, cwd)) out.push_back(std::move(candidate));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

[[noreturn]] void child_fail(int err_fd, int stage, int err) {
  ChildFailure failure{stage, err};
  (void)!write(err_fd, &failure, sizeof failure);
  _exit(127);
}

int close_from(unsigned first, unsigned last, int max_fd) {
  if (first > last) return 0;
  if (syscall(SYS_close_range, first, last, 0) == 0) return 0;
  if (errno != ENOSYS) return errno;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) close(static_cast<int>(fd));
  return 0;
}

/// The child's side; never returns.
[[noreturn]] void run_child(const SpawnOptions& o, Prepared& p, int err_fd) {
  // Signals first, so no handler of the parent runs in the child.
  sigset_t none;
  sigemptyset(&none);
  if (const int err = reset_signals(none); err != 0) child_fail(err_fd, kStageSignals, err);

  if (o.group == ProcessGroup::new_session && setsid() < 0) child_fail(err_fd, kStageGroup, errno);
  if (o.group == ProcessGroup::new_group && setpgid(0, 0) != 0) child_fail(err_fd, kStageGroup, errno);

  // Move every source above every target first, so no dup2 clobbers a source.
  int base = 3;
  for (const auto& m : o.fds) base = std::max(base, m.child_fd + 1);
  if (const int moved = fcntl(err_fd, F_DUPFD_CLOEXEC, base); moved >= 0) err_fd = moved;
  int null_fd = p.null_fd >= 0 ? fcntl(p.null_fd, F_DUPFD_CLOEXEC, base) : -1;
  if (p.null_fd >= 0 && null_fd < 0) child_fail(err_fd, kStageDescriptors, errno);
  for (std::size_t i = 0; i < o.fds.size(); ++i) {
    p.temps[i] = fcntl(o.fds[i].parent_fd, F_DUPFD_CLOEXEC, base);
    if (p.temps[i] < 0) child_fail(err_fd, kStageDescriptors, errno);
  }
  bool mapped[3] = {false, false, false};
  for (std::size_t i = 0; i < o.fds.size(); ++i) {
    if (dup2(p.temps[i], o.fds[i].child_fd) < 0) child_fail(err_fd, kStageDescriptors, errno);
    if (o.fds[i].child_fd < 3) mapped[o.fds[i].child_fd] = true;
  }
  for (int fd = 0; fd < 3; ++fd)
    if (!mapped[fd] && dup2(null_fd, fd) < 0) child_fail(err_fd, kStageDescriptors, errno);

  if (o.pre_exec) {
    const int err = o.pre_exec(o.pre_exec_arg);
    if (err != 0) child_fail(err_fd, kStageHook, err);
  }
  if (o.cwd && chdir(o.cwd->c_str()) != 0) child_fail(err_fd, kStageChdir, errno);

  // Close everything except 0-2, the mapped targets and the error pipe.
  std::size_t n = 0;
  for (int fd = 0; fd < 3; ++fd) p.keep[n++] = fd;
  for (const auto& m : o.fds) p.keep[n++] = m.child_fd;
  p.keep[n++] = err_fd;
  std::sort(p.keep.begin(), p.keep.begin() + static_cast<long>(n));
  // A mapped target among 0-2 appears twice; an equal neighbour pair would
  // make the gap between them wrap around and close everything.
  n = static_cast<std::size_t>(std::unique(p.keep.begin(), p.keep.begin() + static_cast<long>(n)) - p.keep.begin());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const int err =
        close_from(static_cast<unsigned>(p.keep[i]) + 1, static_cast<unsigned>(p.keep[i + 1]) - 1, p.max_fd);
    if (err != 0) child_fail(err_fd, kStageClose, err);
  }
  if (const int err = close_from(static_cast<unsigned>(p.keep[n - 1]) + 1, ~0U, p.max_fd); err != 0)
    child_fail(err_fd, kStageClose, err);

  int exec_err = ENOENT;
  bool denied = false;
  for (const auto& candidate : p.candidates) {
    execve(candidate.c_str(), p.argv.data(), p.envp.data());
    exec_err = errno;
    if (exec_err == EACCES)
      denied = true;
    else if (exec_err != ENOENT && exec_err != ENOTDIR)
      break;
  }
  child_fail(err_fd, kStageExec, denied && (exec_err == ENOENT || exec_err == ENOTDIR) ? EACCES : exec_err);
}

std::string stage_text(const SpawnOptions& o, int stage) {
  switch (stage) {
    case kStageAffinity:
      return "giving the child its CPUs back";
    case kStageSignals:
      return "resetting signals in the child";
    case kStageGroup:
      return "creating the child's process group";
    case kStageDescriptors:
      return "placing the child's descriptors";
    case kStageHook:
      return "preparing the child";
    case kStageChdir:
      return fmt::format("changing directory to {}", o.cwd.value_or(""));
    case kStageClose:
      return "closing the child's descriptors";
    default:
      return fmt::format("executing {}", o.program);
  }
}

Result<Prepared> prepare(const SpawnOptions& o) {
  if (o.program.empty()) return fail("no program to run");
  Prepared p;
  p.argv_storage = o.argv.empty() ? std::vector<std::string>{o.program} : o.argv;
  for (auto& a : p.argv_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (const auto& e : o.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  p.candidates = program_candidates(o.program, o.env, o.cwd);
  p.keep.resize(o.fds.size() + 4);
  p.temps.resize(o.fds.size());
  for (const auto& m : o.fds)
    if (m.parent_fd < 0 || m.child_fd < 0) return fail("invalid descriptor mapping {} -> {}", m.parent_fd, m.child_fd);
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    p.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  return p;
}

// The parent's CPUs while the child is started on the parent's own CPU
// (clone_child): the child gives both back before anything else.
struct Affinity {
  pid_t parent = 0;
  bool pinned = false;
  cpu_set_t cpus;
};

struct ChildArgs {
  const SpawnOptions* options;
  Prepared* prepared;
  int err_fd;
  Affinity* affinity = nullptr;
};

int child_entry(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  if (a->affinity && a->affinity->pinned) {
    const Affinity& was = *a->affinity;
    // The parent first, so that the wake at exec may take it to any CPU.
    (void)syscall(SYS_sched_setaffinity, was.parent, sizeof was.cpus, &was.cpus);
    if (syscall(SYS_sched_setaffinity, 0, sizeof was.cpus, &was.cpus) != 0)
      child_fail(a->err_fd, kStageAffinity, errno);
  }
  run_child(*a->options, *a->prepared, a->err_fd);
}

constexpr std::size_t kChildStack = 256 * 1024;

// AddressSanitizer and ThreadSanitizer keep their state in the process's
// memory and intercept the calls the child makes (sigaction, dup2, _exit),
// so a child that shares the parent's memory changes the parent's state and
// can hang it. Under them the child is a fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kChildSharesMemory = false;
#else
constexpr bool kChildSharesMemory = true;
#endif

/// Starts the child and returns once it has exec'd or exited: its pid, or
/// minus the errno.
pid_t clone_child(ChildArgs& args) {
  if constexpr (!kChildSharesMemory) {
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) child_entry(&args);
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return pid < 0 ? -err : pid;
  }
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  // The parent sleeps from the clone to the exec. A child started where it
  // sleeps runs at once; one sent to another CPU waits there for its turn,
  // behind whatever runs there, and the parent with it. The child inherits
  // the parent's CPUs, so both are pinned to this one for the clone.
  Affinity affinity;
  affinity.parent = static_cast<pid_t>(::syscall(SYS_gettid));
  if (const int cpu = ::sched_getcpu(); cpu >= 0 && ::sched_getaffinity(0, sizeof affinity.cpus, &affinity.cpus) == 0 &&
                                        CPU_COUNT(&affinity.cpus) > 1 && CPU_ISSET(cpu, &affinity.cpus)) {
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    affinity.pinned = ::sched_setaffinity(0, sizeof here, &here) == 0;
  }
  args.affinity = &affinity;
  // The kernel's signal set is 64 bits; the C library's wrapper would keep
  // its own reserved signals open.
  unsigned long all = ~0UL;
  unsigned long saved = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, sizeof all);
  pid_t pid = ::clone(&child_entry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (pid < 0) pid = -errno;
  if (affinity.pinned) (void)::sched_setaffinity(0, sizeof affinity.cpus, &affinity.cpus);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, sizeof saved);
  ::munmap(stack, kChildStack);
  return pid;
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  PLAXON_TRY_ASSIGN(Prepared prepared, prepare(options));
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(Error::errno_error(errno).context("opening /dev/null"));
  prepared.null_fd = null_fd.get();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::errno_error(errno).context("creating a pipe"));
  UniqueFd err_read(pipe_fds[0]);
  UniqueFd err_write(pipe_fds[1]);

  ChildArgs args{&options, &prepared, err_write.get()};
  const pid_t pid = clone_child(args);
  if (pid < 0) return fail(Error::errno_error(-pid).context("starting a child process"));

  err_write.reset();
  // Opened before the child can be reaped by anyone.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_err = pidfd ? 0 : errno;

  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = read(err_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof failure) {
    (void)wait_blocking(pid);
    return fail(Error::errno_error(failure.err).context(stage_text(options, failure.stage)));
  }
  if (!pidfd) {
    kill_and_reap(pid);
    return fail(Error::errno_error(pidfd_err).context("pidfd_open"));
  }
  return Child{pid, std::move(pidfd)};
}

}  // namespace plaxon::proc

/*
 * Finds the helper program, builds its command line, starts it on a pair of pipes, and signals,
 * reaps or describes it at its end. start_helper() checks the file, makes the pipes and spawns,
 * then returns the parent's ends in a RunningHelper whose parts the caller hands on separately. A
 * helper from before a handoff has no such object, so reap_previous_helper() works from the pid in
 * the status file and blocks its thread while it polls.
 */
#include "tailnet_supervisor/helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/core.h>

extern char** environ;

namespace plaxon::tailnet_supervisor {
namespace fs = std::filesystem;

namespace {

// On Linux the link text gains " (deleted)" once the running file has been replaced on disk. Only
// the parent directory is used, and that part stays right.
std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// Returns -1 on failure. The kernel makes a pidfd close-on-exec by itself.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<fs::path> locate_helper() {
  if (const char* env = std::getenv("PLAXON_TAILNET_HELPER"); env && *env) return fs::path(env);
  const auto self = own_executable();
  const auto dir = self ? self->parent_path() : fs::path();
  if (!dir.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(dir / tailnet::kHelperName, ec)) return dir / tailnet::kHelperName;
  }
  const std::string where = dir.empty() ? "this program's directory" : dir.string();
  return fail("{} is not installed in {}, so this box cannot join the tailnet by itself", tailnet::kHelperName, where);
}

std::vector<std::string> helper_arguments(const fs::path& helper, const fs::path& dir,
                                          const tailnet::TailnetConfig& config, const fs::path& forward,
                                          const std::optional<fs::path>& auth_key) {
  std::vector<std::string> argv{helper.string(), "serve",         "--dir",
                                dir.string(),    "--hostname",    config.hostname_or_default(),
                                "--forward",     forward.string()};
  // Only the path of the key file is passed, so the key itself does not appear in the process
  // list.
  if (auth_key) {
    argv.push_back("--auth-key-file");
    argv.push_back(auth_key->string());
  }
  return argv;
}

Result<RunningHelper> start_helper(const fs::path& helper, const std::vector<std::string>& argv) {
  const auto starting = [&](Error error) {
    return fail(std::move(error).context(fmt::format("starting {}", helper.string())));
  };
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0) return starting(Error::errno_error(errno));
  // The file type is tested as well because a directory can also pass the X_OK check.
  if (!S_ISREG(st.st_mode) || ::access(helper.c_str(), X_OK) != 0)
    return starting(Error(std::string("not an executable regular file")));
  int in[2], out[2];
  // Close-on-exec matters for the write end of the helper's input: a copy inherited by a child
  // would keep the pipe open, and closing ours would no longer give the helper an end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) return starting(Error::errno_error(errno));
  proc::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return starting(Error::errno_error(errno));
  proc::UniqueFd out_read(out[0]), out_write(out[1]);
  proc::SpawnOptions options;
  options.program = helper.string();
  options.argv = argv;
  for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
  options.group = proc::ProcessGroup::inherit;
  // The helper reads descriptor 0, writes its reports to 1, and shares this process's standard
  // error. Our copies of the child's ends close on return, so the report pipe ends once the
  // helper's side is closed.
  options.fds = {{in_read.get(), 0}, {out_write.get(), 1}, {2, 2}};
  auto child = proc::spawn(options);
  if (!child) return starting(std::move(child.error()));
  RunningHelper running;
  running.signal_fd.reset(open_pidfd(child->pid));
  running.child = std::move(*child);
  running.stdin_write = std::move(in_write);
  // Released into a plain int: RunningHelper does not close it, so whoever takes it over must.
  running.stdout_read = out_read.release();
  return running;
}

void kill_helper(const proc::UniqueFd& signal_fd) {
  // A pidfd keeps naming the same process, even after its pid number has been given to another
  // one.
  if (signal_fd) ::syscall(SYS_pidfd_send_signal, signal_fd.get(), SIGKILL, nullptr, 0);
}

void reap_previous_helper() {
  const auto status = tailnet::load_tailnet_status();
  // A pid survives exec, so a status that carries our own pid was written by this same process,
  // possibly under its earlier image.
  if (!status || !status->helper_pid || status->pid != static_cast<std::uint32_t>(::getpid())) return;
  // waitpid() gives zero and negative pids a wider meaning. A stored 4294967295 would become -1,
  // which stands for any child.
  if (*status->helper_pid == 0 || *status->helper_pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto pid = static_cast<pid_t>(*status->helper_pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool escalated = false;
  for (;;) {
    // waitpid confirms that `pid` is our child before any signal is sent.
    int wstatus = 0;
    const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r != 0) return;  // reaped, or not a child of ours
    // The first expiry sends SIGTERM and starts a second period; the next one sends SIGKILL and
    // then waits without polling.
    if (std::chrono::steady_clock::now() > deadline) {
      if (escalated) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
        return;
      }
      ::kill(pid, SIGTERM);
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      escalated = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// An exit code of 1 gives "exit status 1", and signal 9 gives "signal: Killed".
std::string describe_exit(const proc::ExitStatus& status) {
  if (status.code) return fmt::format("exit status {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", ::strsignal(*status.signal));
  return "unknown status";
}

}  // namespace plaxon::tailnet_supervisor

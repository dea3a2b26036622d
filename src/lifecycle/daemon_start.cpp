/*
 * Connects to the daemon's Unix socket and starts the daemon when nobody listens there.
 * connect_or_start_daemon drives it: one connection attempt, a check of the socket directory, a
 * start through systemd or as a detached process, then repeated attempts. A start that reports
 * success does not yet mean the daemon listens; only a later connection shows that.
 */
#include "lifecycle/daemon_start.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "lifecycle/systemd.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"
#include "platform/flavour.hpp"
#include "proc/run_capture.hpp"
#include "proc/spawn.hpp"

namespace plaxon::lifecycle {
namespace {

// In the spawned child, after setsid: the intermediate process exits at
// once and the grandchild goes on to exec the daemon, so the daemon is not
// our child and has no controlling terminal.
int detach_hook(void*) {
  const pid_t pid = fork();
  if (pid < 0) return errno;
  // _exit skips the exit handlers and stdio flushing that this forked copy inherited from the
  // starter.
  if (pid > 0) _exit(0);
  return 0;
}

// The two errors that mean nobody listens: no socket file, or one without a listener behind it.
// Others must not lead to a start.
bool absent(const Error& error) {
  const auto code = error.code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
}

}  // namespace

Status start_through_systemd(const paths::Environment& env) {
  const auto unit = systemd_unit_name(env);
  PLAXON_TRY_ASSIGN(auto run, run_systemctl({"--user", "start", unit}, env));
  if (run.status != 0)
    return fail("the daemon is supervised by systemd, but `systemctl --user start {}` failed: {}", unit,
                trim_ascii(utf8::lossy(run.err)));
  return {};
}

Result<std::filesystem::path> daemon_socket_path(const paths::Environment& env, uid_t uid) {
  auto path = paths::socket_path(env);
  if (paths::socket_path_override(env) || env.contains("XDG_RUNTIME_DIR")) return path;
  const auto dir = paths::runtime_dir(env, uid);
  struct stat st;
  // lstat does not follow links, so a symbolic link in the directory's place counts as existing
  // and goes on to the ownership check.
  if (::lstat(dir.c_str(), &st) != 0) return path;  // the daemon creates it privately
  if (auto ok = paths::check_owned_dir(dir, uid, false); !ok)
    return fail(std::move(ok.error()).context(fmt::format("refusing the runtime dir {}", dir.string())));
  return path;
}

Result<proc::UniqueFd> connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path and its terminating null must both fit: where sun_path has 108 bytes, as on Linux,
  // 107 is the longest accepted.
  if (text.size() >= sizeof addr.sun_path) return fail_errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  proc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno(errno);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return fd;
}

// The text brings its own leading separator, so a caller can append the result to a message as it
// is.
const char* sandbox_hint(int err) {
  if (err == EACCES || err == EPERM)
    return " — the OS denied the connection, most likely a sandbox; the daemon may be running fine, and "
           "restarting it will not help";
  return "";
}

Status start_daemon_detached(const std::filesystem::path& binary, const paths::Environment& env,
                             std::chrono::milliseconds detach_limit) {
  proc::SpawnOptions options;
  options.program = binary.string();
  options.argv = {binary.string(), "serve"};
  options.env = proc::environment_entries(env);
  options.group = proc::ProcessGroup::new_session;
  options.pre_exec = detach_hook;
  auto child = proc::spawn(options);
  if (!child) return fail(std::move(child.error()).context("starting plaxond daemon"));
  // The child known here is the intermediate process, which exits right after its fork. How the
  // daemon itself fares is not seen by this wait.
  auto ended = proc::wait_exit_within(*child, detach_limit);
  if (!ended) return fail(std::move(ended.error()).context("waiting for the daemon to detach"));
  if (!*ended) return {};  // still there: the retries tell whether it listens
  // Reached only once the child has ended, so this wait needs no limit of its own.
  if (auto waited = proc::wait_blocking(child->pid); !waited)
    return fail(std::move(waited.error()).context("waiting for the daemon to detach"));
  return {};
}

Status start_daemon(const paths::Environment& env, const ProgramPlace& place) {
  // macOS rules have no service-manager step: launchd agents are the app's.
  if (!platform::macos() && systemd_supervises_daemon(env)) return start_through_systemd(env);
  auto binary = locate_daemon_binary(place, env);
  if (!binary) return fail(std::move(binary.error()).context("locating plaxond binary"));
  return start_daemon_detached(*binary, env);
}

Status check_socket_dir(const paths::Environment& env, uid_t uid) {
  if (paths::socket_path_override(env)) return {};
  // XDG_RUNTIME_DIR brings no exemption here, unlike in daemon_socket_path.
  const auto dir = paths::runtime_dir(env, uid);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return {};  // the daemon creates it privately
  if (auto ok = paths::check_owned_dir(dir, uid, false); !ok)
    return fail("plaxond cannot serve from {}: {}; it serves only from a directory of yours with mode 0700",
                dir.string(), ok.error().to_string());
  return {};
}

Result<proc::UniqueFd> connect_or_start_daemon(const std::filesystem::path& socket, const paths::Environment& env,
                                               const ProgramPlace& place) {
  auto first = connect_unix(socket);
  if (first) return first;
  if (!absent(first.error()))
    return fail("connecting to plaxond at {} failed: {}{}", socket.string(), first.error().message(),
                sandbox_hint(first.error().code().value()));
  // Checked before the start, so that an unsuitable directory is reported with its reason at once,
  // not as a daemon that could not be reached after all the retries.
  PLAXON_TRY(check_socket_dir(env));
  PLAXON_TRY(start_daemon(env, place));
  // Each attempt pauses first, to give the daemon time to create its socket: 50 pauses of 40 ms
  // make about 2 seconds in all. Any connection error is retried here, not just the two that
  // absent accepts.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::this_thread::sleep_for(kStartPause);
    if (auto fd = connect_unix(socket)) return fd;
  }
  return fail("could not reach plaxond at {}", socket.string());
}

}  // namespace plaxon::lifecycle

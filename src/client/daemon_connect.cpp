#include "client/daemon_connect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "client/capture.hpp"
#include "client/self_path.hpp"
#include "lifecycle/systemd.hpp"
#include "client/text.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

constexpr int kStartAttempts = 50;
constexpr auto kStartPause = std::chrono::milliseconds(40);

// In the spawned child: the intermediate process exits at once, the
// grandchild goes on to exec the daemon.
int detach_hook(void*) {
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid > 0) _exit(0);
  return 0;
}

Status start_through_systemd() {
  const auto unit = lifecycle::systemd_unit_name();
  PLAXON_TRY_ASSIGN(auto run, lifecycle::run_systemctl({"--user", "start", unit}));
  if (run.status != 0)
    return fail("the daemon is supervised by systemd, but `systemctl --user start {}` failed: {}", unit,
                trim(lossy_utf8(run.err)));
  return {};
}

}  // namespace

Result<std::filesystem::path> daemon_socket_path() {
  const auto env = paths::Environment::current();
  auto path = paths::socket_path(env);
  if (paths::socket_path_override(env) || env.contains("XDG_RUNTIME_DIR")) return path;
  const auto dir = paths::runtime_dir(env);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return path;  // the daemon creates it privately
  if (auto ok = paths::check_owned_dir(dir, getuid(), false); !ok)
    return fail(std::move(ok.error()).context(fmt::format("refusing the runtime dir {}", dir.string())));
  return path;
}

const char* sandbox_suffix(int err) {
  if (err == EACCES || err == EPERM)
    return " — the OS denied the connection, most likely a sandbox; the daemon may be running fine, and "
           "restarting it will not help";
  return "";
}

asio::awaitable<Result<DaemonStream>> connect_socket(const std::filesystem::path& path) {
  DaemonStream socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Result<DaemonStream>(std::unexpected(Error::io(ec)));
  co_return Result<DaemonStream>(std::move(socket));
}

Status start_daemon_detached(const std::filesystem::path& binary) {
  proc::SpawnOptions options;
  options.program = binary.string();
  options.argv = {binary.string(), "serve"};
  options.env = environment_entries();
  options.group = proc::ProcessGroup::new_session;
  options.pre_exec = detach_hook;
  auto child = proc::spawn(options);
  if (!child) return fail(std::move(child.error()).context("starting plaxond daemon"));
  auto waited = proc::wait_blocking(child->pid);
  if (!waited) return fail(std::move(waited.error()).context("waiting for the daemon to detach"));
  return {};
}

asio::awaitable<Result<DaemonStream>> connect_or_start_daemon() {
  using R = Result<DaemonStream>;
  auto path = daemon_socket_path();
  if (!path) co_return R(std::unexpected(std::move(path.error())));
  auto first = co_await connect_socket(*path);
  if (first) co_return first;
  const auto code = first.error().code();
  const bool absent = code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
  if (!absent)
    co_return R(fail("connecting to plaxond at {} failed: {}{}", path->string(), first.error().message(),
                     sandbox_suffix(code.value())));

  if (lifecycle::systemd_supervises_daemon()) {
    if (auto st = start_through_systemd(); !st) co_return R(std::unexpected(std::move(st.error())));
  } else {
    auto binary = locate_daemon_binary();
    if (!binary) co_return R(std::unexpected(std::move(binary.error()).context("locating plaxond binary")));
    if (auto st = start_daemon_detached(*binary); !st) co_return R(std::unexpected(std::move(st.error())));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    timer.expires_after(kStartPause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stream = co_await connect_socket(*path);
    if (stream) co_return stream;
  }
  co_return R(fail("could not reach plaxond at {}", path->string()));
}

}  // namespace plaxon::client

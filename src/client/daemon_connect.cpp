/*
 * Turns a socket path into a connected stream and brings the daemon up when nobody listens.
 * connect_or_start_daemon calls connect_socket once and lets the error code decide: a missing or
 * refusing socket leads to a start, through systemd or detached, while other errors go back to the
 * caller. After a start the same connect_socket is polled until the daemon accepts or the attempts
 * run out. Both are coroutines, so their pauses are timer waits that leave the executor free.
 */
#include "client/daemon_connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/self_path.hpp"
#include "lifecycle/daemon_start.hpp"
#include "lifecycle/systemd.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

// How long a daemon whose queue of connections is full is tried again.
constexpr std::chrono::seconds kFullQueueLimit{2};

}  // namespace

Result<std::filesystem::path> daemon_socket_path() {
  return lifecycle::daemon_socket_path(paths::Environment::current());
}

const char* sandbox_suffix(int err) { return lifecycle::sandbox_hint(err); }

asio::awaitable<Result<DaemonStream>> connect_socket(const std::filesystem::path& path) {
  using R = Result<DaemonStream>;
  // One byte of sun_path is kept for the terminating NUL, which the copy below includes. With
  // Linux's 108-byte array a path of 107 bytes fits and one of 108 is refused.
  constexpr std::size_t kLimit = sizeof(sockaddr_un::sun_path) - 1;
  if (path.string().size() > kLimit)
    co_return R(fail("the socket path is too long ({} bytes, at most {})", path.string().size(), kLimit));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return R(fail_errno(errno));
  const auto executor = co_await asio::this_coro::executor;
  DaemonStream socket(executor);
  boost::system::error_code ec;
  // On success the socket object owns fd and closes it on later error returns; on failure
  // ownership has not moved, so fd is closed by hand.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return R(std::unexpected(Error::io(ec)));
  }
  // A Unix socket connects at once or not at all; EAGAIN is a daemon whose
  // queue of connections is full, tried again for a moment. (Asio would
  // wait for the socket to be writable and take it for connected.)
  asio::steady_timer pause(executor);
  const auto until = std::chrono::steady_clock::now() + kFullQueueLimit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) co_return R(std::move(socket));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN || std::chrono::steady_clock::now() >= until) co_return R(fail_errno(err));
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<DaemonStream>> connect_or_start_daemon() {
  using R = Result<DaemonStream>;
  auto path = daemon_socket_path();
  if (!path) co_return R(std::unexpected(std::move(path.error())));
  auto first = co_await connect_socket(*path);
  if (first) co_return first;
  const auto code = first.error().code();
  // ENOENT means no socket file, ECONNREFUSED a file with no listener behind it. Starting a daemon
  // can help in these two cases; a denied connection would stay denied.
  const bool absent = code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
  if (!absent)
    co_return R(fail("connecting to plaxond at {} failed: {}{}", path->string(), first.error().message(),
                     sandbox_suffix(code.value())));

  const auto env = paths::Environment::current();
  if (auto st = lifecycle::check_socket_dir(env); !st) co_return R(std::unexpected(std::move(st.error())));
  if (lifecycle::systemd_supervises_daemon(env)) {
    if (auto st = lifecycle::start_through_systemd(env); !st) co_return R(std::unexpected(std::move(st.error())));
  } else {
    auto binary = locate_daemon_binary();
    if (!binary) co_return R(std::unexpected(std::move(binary.error()).context("locating plaxond binary")));
    if (auto st = lifecycle::start_daemon_detached(*binary, env); !st)
      co_return R(std::unexpected(std::move(st.error())));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The pause comes before each attempt, giving the new daemon time to bind. Errors from these
  // attempts are dropped, and running out yields the general message below.
  for (int attempt = 0; attempt < lifecycle::kStartAttempts; ++attempt) {
    timer.expires_after(lifecycle::kStartPause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stream = co_await connect_socket(*path);
    if (stream) co_return stream;
  }
  co_return R(fail("could not reach plaxond at {}", path->string()));
}

}  // namespace plaxon::client

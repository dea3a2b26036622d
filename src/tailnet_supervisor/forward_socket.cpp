/*
 * Makes room for a Unix stream socket, binds and publishes it privately, and runs a coroutine that
 * passes accepted connections to the remote relay. Setup goes through clear_path(), then
 * bind_private(), whose descriptor is handed to the acceptor before accept_loop() is spawned. The
 * loop and the close that teardown posts both run on the acceptor's strand, so they never touch it
 * at the same moment. The loop holds a shared reference to the socket object, which therefore
 * lives until the loop has ended, even when the owner drops its handle earlier.
 */
#include "tailnet_supervisor/forward_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "log/log.hpp"
#include "remote_relay/client.hpp"

namespace plaxon::tailnet_supervisor {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

// Shared by the accept loop and by the owner that tears it down. The path is kept because closing
// the acceptor does not remove the socket file.
class ForwardSocket {
 public:
  ForwardSocket(const asio::any_io_executor& executor, fs::path path) : acceptor(executor), path(std::move(path)) {}
  stream::acceptor acceptor;
  fs::path path;
};

namespace {

Error at(int err, std::string_view step, const fs::path& path) {
  return Error::errno_error(err).context(fmt::format("{} {}", step, path.string()));
}

// Makes room at `path`: nothing there is fine; a socket of this user's is
// unlinked; anything else is left alone and refused.
Status clear_path(const fs::path& path) {
  // lstat() judges a symbolic link itself instead of its target, so a link at this path is refused
  // below as not being a socket.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(at(errno, "removing", path));
  }
  if (S_ISDIR(st.st_mode)) return fail(at(EISDIR, "removing", path));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("removing {}: not a socket of this user's", path.string()));
  // ENOENT here means the file went away after the lstat(), which leaves the path just as free.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(at(errno, "removing", path));
  return {};
}

// The bound, listening descriptor. The socket is bound inside a fresh 0700
// directory beside `path`, made 0600 there and only then renamed into
// place, so it is never reachable with wider bits. (Changing the process
// umask instead would leak into children forked meanwhile.)
Result<int> bind_private(const fs::path& path) {
  // The directory is made beside the final path because rename() cannot cross file systems.
  // mkdtemp() replaces the X's in this string, so afterwards it holds the real name.
  std::string pattern = (path.parent_path() / ".tailnet.sock.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(at(errno, "binding", path));
  const fs::path staging_dir = pattern;
  const fs::path staged = staging_dir / "s";
  const auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(staging_dir.c_str());
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = staged.string();
  // bind() needs the staged path to fit with its terminating null, and whoever connects needs the
  // same of the final path. On Linux sun_path has 108 bytes and the staging part adds 23
  // characters, so a parent directory of 84 characters gives 107 and passes, while one of 85 gives
  // 108 and is refused.
  if (text.size() >= sizeof addr.sun_path || path.string().size() >= sizeof addr.sun_path) {
    cleanup();
    return fail(at(ENAMETOOLONG, "binding", path));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return fail(at(errno, "binding", path));
  }
  // errno is saved first, since close(), unlink() and rmdir() may overwrite it before the error is
  // built.
  const auto failed = [&](std::string_view step) {
    const int err = errno;
    ::close(fd);
    cleanup();
    return fail(at(err, step, path));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("binding");
  if (::chmod(staged.c_str(), 0600) != 0) return failed("securing");
  // Renaming moves only the name: the descriptor stays bound, and connections through the new path
  // reach it. The staging directory is then empty and can be removed.
  if (::rename(staged.c_str(), path.c_str()) != 0) return failed("binding");
  ::rmdir(staging_dir.c_str());
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(at(err, "binding", path));
  }
  return fd;
}

// A shortage is waited out (a connection it met is closed unserved).
asio::awaitable<void> accept_loop(std::shared_ptr<ForwardSocket> socket,
                                  std::shared_ptr<remote_relay::ConnectionGate> gate, fs::path daemon_socket,
                                  remote_relay::RelayLimits limits) {
  auto executor = socket->acceptor.get_executor();
  async::ShortageWait shortage("the tailnet forward socket");
  for (;;) {
    try {
      boost::system::error_code ec;
      stream::socket peer = co_await socket->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Teardown's close ends a pending accept with operation_aborted. The is_open() test also
      // covers an accept that had completed just before the close ran.
      if (!socket->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // The pause keeps a lasting accept error from turning this loop into a busy spin.
      if (ec) {
        log::print("plaxond: tailscale: accept: {}\n", ec.message());
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      remote_relay::ClientInputs inputs;
      inputs.gate = gate;
      inputs.generation = gate->generation();
      inputs.daemon_socket = daemon_socket;
      inputs.limits = limits;
      // release() detaches the descriptor from the asio socket, so the UniqueFd becomes its only
      // owner.
      remote_relay::spawn_wss_client(executor, proc::UniqueFd(peer.release()), remote_relay::StreamKind::unix_forwarded,
                                     "", std::move(inputs));
      continue;
    } catch (...) {
      // An exception that is not a shortage ends the loop. The wait itself comes after the
      // handler, because co_await is not allowed inside a catch block.
      if (!shortage.caught(std::current_exception())) throw;
    }
    if (!socket->acceptor.is_open()) co_return;
    co_await shortage.wait();
  }
}

}  // namespace

Result<std::shared_ptr<ForwardSocket>> set_up_forward_socket(const asio::any_io_executor& executor,
                                                             const fs::path& path,
                                                             std::shared_ptr<remote_relay::ConnectionGate> gate,
                                                             fs::path daemon_socket, remote_relay::RelayLimits limits) {
  PLAXON_TRY(clear_path(path));
  PLAXON_TRY_ASSIGN(const int fd, bind_private(path));
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto socket = std::make_shared<ForwardSocket>(strand, path);
  boost::system::error_code ec;
  // Until this succeeds the descriptor is a bare int without an owner, so the failure branch
  // closes it by hand. Afterwards the acceptor closes it.
  socket->acceptor.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::io(ec).context(fmt::format("binding {}", path.string())));
  }
  asio::co_spawn(strand, accept_loop(socket, std::move(gate), std::move(daemon_socket), limits),
                 async::LogShortage{"the tailnet forward socket"});
  return socket;
}

void tear_down_forward_socket(const std::shared_ptr<ForwardSocket>& socket) {
  if (!socket) return;
  // The close is posted because an acceptor must not be used from two threads at once, and the
  // captured pointer keeps it alive until then. The file is unlinked right away, without waiting
  // for the close.
  asio::post(socket->acceptor.get_executor(), [socket] {
    boost::system::error_code ec;
    socket->acceptor.close(ec);
  });
  ::unlink(socket->path.c_str());
}

}  // namespace plaxon::tailnet_supervisor

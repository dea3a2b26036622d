/*
 * Binds a listening TCP socket and runs an accept loop on a strand, handing accepted sockets to
 * relay tasks of their own. The loop, the token watch and the relays share one gate, and closing
 * it is what ends the loop. stop_wss_listener closes the gate first and then cancels the pending
 * accept, so the loop finds the gate closed when it resumes. On its way out the loop stops the
 * watch and closes the acceptor.
 */
#include "remote_relay/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "remote_relay/token_watch.hpp"

namespace plaxon::remote_relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

class WssListener {
 public:
  WssListener(const asio::any_io_executor& pool, tcp::acceptor acceptor_, ClientInputs inputs_)
      : executor(pool), acceptor(std::move(acceptor_)), inputs(std::move(inputs_)) {}

  // The pool itself, not the acceptor's strand, so relays do not run serialized with the accept
  // loop.
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  ClientInputs inputs;  // generation is filled per connection
  // Null when the watch could not be set up; stop_watch accepts that.
  std::shared_ptr<TokenWatch> watch;
};

namespace {

// Keeps an accept error that persists, such as running out of descriptors, from turning the loop
// into a busy spin.
constexpr auto kAcceptPause = 100ms;
constexpr int kBacklog = 128;

std::string join_origins(const std::vector<remote::Origin>& origins) {
  std::string out;
  for (const auto& origin : origins) {
    if (!out.empty()) out += ", ";
    out += remote::format_origin(origin);
  }
  return out;
}

// A non-blocking, close-on-exec listening socket with address reuse.
Result<int> bind_socket(const remote::WssAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  // Lets a restarted daemon bind while connections of the previous one linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  // The caller now owns the descriptor.
  return fd;
}

std::string peer_text(const tcp::endpoint& peer) {
  // The brackets keep the port apart from the address's own colons, as in [::1]:52000.
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

asio::awaitable<void> accept_loop(std::shared_ptr<WssListener> listener, remote::LogSink log) {
  asio::steady_timer pause(listener->acceptor.get_executor());
  // The reference stays valid because the coroutine's by-value `listener` keeps the object alive.
  auto& gate = listener->inputs.gate;
  // A shortage is waited out (a connection it met is closed unserved).
  async::ShortageWait shortage("the remote listener");
  while (!gate->closed()) {
    try {
      tcp::endpoint peer;
      auto [ec, socket] = co_await listener->acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
      // Tested before `ec`, so the cancel at shutdown ends the loop without being logged as an
      // accept error.
      if (gate->closed()) break;
      if (ec) {
        if (log) log(fmt::format("plaxond: wss accept: {}", ec.message()));
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto inputs = listener->inputs;
      // Read per connection: if the token changes after this point, the gate's enter refuses the
      // now older generation.
      inputs.generation = gate->generation();
      std::string name = peer_text(peer);
      // release() gives up the descriptor, so `socket` no longer closes it and the UniqueFd is its
      // one owner.
      spawn_wss_client(listener->executor, proc::UniqueFd(socket.release()), StreamKind::tcp, std::move(name),
                       std::move(inputs));
      continue;
    } catch (...) {
      // A handler cannot co_await, so a recognized shortage falls out of the try block to the wait
      // below; other exceptions end the task.
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
  stop_watch(listener->watch);
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
}

}  // namespace

Result<std::shared_ptr<WssListener>> start_wss_listener(const asio::any_io_executor& executor,
                                                        const remote::WssSettings& settings, bool after_handoff,
                                                        std::filesystem::path daemon_socket, RelayLimits limits,
                                                        const remote::LogSink& log) {
  const auto address = settings.addr.to_string();
  auto bound = bind_socket(settings.addr);
  if (!bound) {
    auto error = std::move(bound.error()).context(fmt::format("binding {}", address));
    if (settings.is_explicit && !after_handoff) return fail(std::move(error));
    if (log && settings.is_explicit) {
      log(fmt::format("plaxond: the WebSocket listener did not come back after the handoff: {}", error.to_string()));
      log("plaxond: sessions are unaffected; `plaxon pair` and a restart re-establish it");
    } else if (log) {
      log(fmt::format("plaxond: wss skipped: {}", error.to_string()));
    }
    // A successful result holding null: the daemon goes on without a listener, and
    // stop_wss_listener ignores the null.
    return std::shared_ptr<WssListener>();
  }
  // The accept loop and the cancel posted at shutdown both run on this strand, so they never touch
  // the acceptor at the same time.
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.assign(settings.addr.v6 ? tcp::v6() : tcp::v4(), *bound, ec);
  // A failed assign has not taken the descriptor, so it is closed here; after success the acceptor
  // owns it.
  if (ec) {
    ::close(*bound);
    return fail(Error::io(ec).context(fmt::format("binding {}", address)));
  }
  ClientInputs inputs{.gate = std::make_shared<ConnectionGate>(),
                      .generation = 0,
                      .origins = std::make_shared<const std::vector<remote::Origin>>(settings.origins),
                      .daemon_socket = std::move(daemon_socket),
                      .limits = limits};
  auto listener = std::make_shared<WssListener>(executor, std::move(acceptor), std::move(inputs));
  if (log) {
    log(settings.origins.empty()
            ? fmt::format("plaxond: wss listening on ws://{}/ws (same-origin only — a TLS terminator in front "
                          "needs --wss-origin)",
                          address)
            : fmt::format("plaxond: wss listening on ws://{}/ws (origins: {})", address,
                          join_origins(settings.origins)));
  }
  // Set before the loop is spawned, since the loop reads `watch` when it ends, possibly on another
  // thread.
  listener->watch = watch_file_changes(strand, listener->inputs.gate, log);
  asio::co_spawn(strand, accept_loop(listener, log), async::LogShortage{"the remote listener"});
  return listener;
}

void stop_wss_listener(const std::shared_ptr<WssListener>& listener) {
  if (!listener) return;
  // With the order reversed, the loop could take the cancelled accept for an ordinary error, pause
  // and accept again.
  listener->inputs.gate->close();
  // The capture keeps the listener alive until the cancel has run. If the loop is pausing instead
  // of accepting, its own gate check ends it.
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ec;
    listener->acceptor.cancel(ec);
  });
}

}  // namespace plaxon::remote_relay

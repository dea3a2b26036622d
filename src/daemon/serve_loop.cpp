// The serve loop. Its sources (signals, handoff requests, the 30-second
// watch) are small tasks on the loop's strand that post to one channel; the
// loop examines a pending shutdown before anything else. Connections are
// accepted on the lanes (async::RotatingAcceptor) and started by the lane that
// accepted them, except while a shutdown or a handoff is under way: then
// they are posted to the loop too.
#include "daemon/serve_loop.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/lanes.hpp"
#include "async/rotating_acceptor.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "daemon/connection.hpp"
#include "daemon/handoff_out.hpp"
#include "daemon/serve_steps.hpp"
#include "daemon/signals.hpp"
#include "log/log.hpp"
#include "proc/fd.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_fd.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Shutdown {};
struct Accepted {
  std::shared_ptr<Socket> socket;
};
struct AcceptFailed {
  Error error;
};
struct Tick {};
struct HandoffRequest {
  std::string binary;
};
using ServeEvent = std::variant<Shutdown, Accepted, AcceptFailed, Tick, HandoffRequest>;

// Shared by the loop and its source tasks, on the loop's strand; the two
// flags that the lanes read when they accept are atomic.
struct LoopShared {
  bool stopping = false;
  std::atomic<bool> shutdown_requested = false;
  bool tick_pending = false;
  std::atomic<bool> handing_off = false;  // accepted connections wait for the loop
  std::atomic<bool> refusing = false;     // connections refused since one was served
  std::atomic<bool> retrying = false;     // accepts failed since one was served
};

// A connection taken while no descriptor is free: told so, then closed
// (what it sent is read first, so it reads the refusal, not a reset).
void refuse_connection(int fd, LoopShared& shared) {
  rlimit limit{};
  const std::string most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? fmt::format(" (the open-file limit is {})", static_cast<std::uint64_t>(limit.rlim_cur))
                               : std::string();
  if (!shared.refusing.exchange(true))
    log::print("plaxond: refusing connections: no descriptor is free{}; the sessions serve on\n", most);
  char sent[4096];
  for (int reads = 0; reads < 16 && ::read(fd, sent, sizeof sent) > 0; ++reads) {}
  const auto reply = protocol::make_error_reply(
      std::nullopt, protocol::ErrorCode::busy,
      fmt::format("plaxond has no descriptor free for this connection{}; its sessions serve on, and it serves "
                  "connections again once descriptors are free",
                  most),
      false);
  (void)protocol::write_control_frame_fd(fd, reply);
  ::close(fd);
}

asio::awaitable<void> stop_source(async::Receiver<int> stops, std::shared_ptr<LoopShared> shared,
                                  async::Sender<ServeEvent> events) {
  async::ShortageWait shortage("the stop watch");
  for (;;) {
    try {
      auto stop = co_await stops.receive();
      if (!stop) co_return;
      shared->shutdown_requested = true;
      events.send(Shutdown{});
      co_return;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// A connection from this process's own relay asks, through its socket's
// name, for the relay's lane: the bytes it passes then cross no thread.
Socket on_asked_lane(Socket socket) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path) || peer.sun_path[0] != '\0')
    return socket;
  const auto name_length = length - offsetof(sockaddr_un, sun_path);
  auto lane = async::lane_of_socket_name(std::string_view(peer.sun_path, name_length));
  if (!lane || *lane == socket.get_executor()) return socket;
  boost::system::error_code ec;
  const int raw = socket.release(ec);
  if (ec) return socket;
  proc::UniqueFd fd(raw);  // until the lane's socket holds it: a shortage closes it
  Socket moved(*lane);
  moved.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return Socket(*lane);
  fd.release();
  return moved;
}

void start_connection(std::shared_ptr<Socket> socket, const DaemonContext& daemon) {
  auto strand = asio::make_strand(socket->get_executor());  // the lane it was accepted on
  asio::co_spawn(strand, connection_task(std::move(socket), daemon), async::LogShortage{"a connection"});
}

// A connection starts on the lane that accepted it, without a turn through
// the loop (a thread hand-over), unless the loop has something to do first.
async::RotatingAcceptor::Handlers accept_handlers(std::shared_ptr<LoopShared> shared, async::Sender<ServeEvent> events,
                                                  DaemonContext daemon) {
  return {
      .accepted =
          [shared, events, daemon](Socket socket) {
            shared->refusing = false;
            shared->retrying = false;
            auto accepted = std::make_shared<Socket>(on_asked_lane(std::move(socket)));
            if (!shared->handing_off && !shared->shutdown_requested)
              start_connection(std::move(accepted), daemon);
            else
              events.send(Accepted{std::move(accepted)});
          },
      // Said once for a run of failures, which come again every pause.
      .retrying =
          [shared](const boost::system::error_code& ec) {
            if (!shared->retrying.exchange(true))
              log::print("plaxond: accepting a connection failed: {}; retrying until one is accepted\n", ec.message());
          },
      .failed =
          [events](const boost::system::error_code& ec) {
            events.send(AcceptFailed{Error::io(ec).context("accepting a connection")});
          },
      .refused = [shared](int fd) { refuse_connection(fd, *shared); },
  };
}

asio::awaitable<void> tick_source(std::shared_ptr<LoopShared> shared, async::Sender<ServeEvent> events,
                                  std::chrono::seconds period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  async::ShortageWait shortage("the tick");
  for (;;) {
    try {
      for (;;) {
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || shared->stopping) co_return;
        if (shared->tick_pending) continue;
        shared->tick_pending = true;
        if (!events.send(Tick{})) co_return;
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

asio::awaitable<void> handoff_source(async::Receiver<std::string> requests, async::Sender<ServeEvent> events) {
  async::ShortageWait shortage("the handoff watch");
  for (;;) {
    try {
      for (;;) {
        auto binary = co_await requests.receive();
        if (!binary || !events.send(HandoffRequest{std::move(*binary)})) co_return;
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

class ServeLoop {
 public:
  ServeLoop(ServeState state, std::shared_ptr<LoopShared> shared, std::shared_ptr<async::RotatingAcceptor> acceptor)
      : state_(std::move(state)), shared_(std::move(shared)), acceptor_(std::move(acceptor)) {}

  void accept(std::shared_ptr<Socket> socket) { start_connection(std::move(socket), state_.daemon); }

  void watch_socket() {
    shared_->tick_pending = false;
    const auto now = socket_identity(state_.socket_path);
    if (now && state_.identity && *now == *state_.identity) {
      warned_ = false;
      return;
    }
    if (now) {
      if (state_.daemon.services.registry->size() == 0) {
        log::print(
            "plaxond: {} now belongs to another daemon and no sessions are held here; "
            "exiting\n",
            state_.socket_path.string());
        std::fflush(nullptr);
        (void)log::flush();
        _exit(0);
      }
      if (!warned_)
        log::print(
            "plaxond: {} now belongs to another daemon; keeping the sessions held here "
            "alive\n",
            state_.socket_path.string());
      warned_ = true;
      return;
    }
    if (!state_.identity) {
      warned_ = false;
      return;
    }
    rebind();
  }

  asio::awaitable<Status> shut_down();

  /// Nothing else is served until it returns (only when aborted).
  asio::awaitable<void> hand_off(std::string binary) {
    fs::path dir = state_.socket_path.parent_path();
    if (dir.empty()) dir = ".";
    HandoffJob job{state_.daemon, acceptor_->native_handle(), std::move(dir), std::move(binary)};
    auto handing = run_handoff(std::move(job));
    co_await std::move(handing);
  }

 private:
  void rebind() {
    auto bound = bind_listener(state_.socket_path);
    boost::system::error_code ec;
    if (bound) ec = acceptor_->replace(bound->release());
    if (!bound || ec) {
      const std::string why = bound ? ec.message() : bound.error().to_string();
      log::print("plaxond: {} is gone and re-binding failed: {}\n", state_.socket_path.string(), why);
      return;
    }
    state_.identity = socket_identity(state_.socket_path);
    log::print("plaxond: {} had vanished; re-bound it\n", state_.socket_path.string());
  }

  asio::awaitable<bool> drain();

  ServeState state_;
  std::shared_ptr<LoopShared> shared_;
  std::shared_ptr<async::RotatingAcceptor> acceptor_;
  bool warned_ = false;
};

asio::awaitable<void> ring_at(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<async::Doorbell> bell) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) bell->ring();
}

// Waits until no session is registered and no creation is in flight, at most
// kDrainSeconds; false when the time ran out.
asio::awaitable<bool> ServeLoop::drain() {
  auto executor = co_await asio::this_coro::executor;
  auto& daemon = state_.daemon;
  auto bell = std::make_shared<async::Doorbell>(executor);
  daemon.services.registry->watch_departures(bell);
  daemon.creations->watch(bell);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(std::chrono::seconds(kDrainSeconds));
  // A timer task that failed (no memory for its wait) reaches the limit at
  // once: the wait it bounds does not go on without one.
  asio::co_spawn(executor, ring_at(timer, bell), [timer, bell](const std::exception_ptr& fault) {
    if (!fault) return;
    async::LogShortage{"the drain timer"}(fault);
    timer->expires_at(asio::steady_timer::time_point::min());
    bell->ring();
  });
  for (;;) {
    if (daemon.services.registry->idle() && daemon.creations->in_flight() == 0) {
      timer->cancel();
      co_return true;
    }
    if (timer->expiry() <= asio::steady_timer::clock_type::now()) co_return false;
    co_await bell->wait();
  }
}

asio::awaitable<Status> ServeLoop::shut_down() {
  auto& daemon = state_.daemon;
  if (state_.stop_remote_access) state_.stop_remote_access();
  daemon.services.registry->drain_and_kill(protocol::EndReason::daemon_stopped);
  const bool drained = co_await drain();
  if (!drained) log::print("plaxond: shutdown drain exceeded {} seconds; forcing remaining sessions\n", kDrainSeconds);
  if (state_.await_tailnet) co_await state_.await_tailnet();
  // Background writes requested while sessions ended land before the last
  // roster write, and none is left running when the daemon exits.
  if (daemon.services.tombstones) daemon.services.tombstones->flush_writes();
  if (daemon.view) daemon.view->flush_writes();
  Status outcome = daemon.services.tombstones
                       ? daemon.services.tombstones->bury_roster(protocol::EndReason::daemon_stopped)
                       : Status();
  if (!drained)
    for (const auto& handle : daemon.services.registry->list()) session::signal_unreaped_child(handle, SIGKILL);

  shared_->stopping = true;
  if (acceptor_) acceptor_->stop();
  if (auto removed = remove_socket_if_ours(state_.socket_path, state_.identity); !removed)
    log::print("plaxond: could not remove socket during shutdown: {}\n", removed.error().to_string());
  state_.lock.reset();
  co_return outcome;
}

}  // namespace

asio::awaitable<Status> serve_loop(ServeState state) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<LoopShared>();
  auto [events_tx, events_rx] = async::make_channel<ServeEvent>(executor);
  // A stop that came while this image started (or while the one before it
  // failed and gave the sessions back) is carried out before any connection
  // is served: those waiting on the listener go unanswered with it.
  if (const auto stop = take_pending_stop()) {
    auto [stops_tx, stops_rx] = async::make_channel<int>(executor);
    if (state.serving) std::exchange(state.serving, nullptr)(std::move(stops_tx));
    log_stop(*stop);
    shared->shutdown_requested = true;
    ServeLoop loop(std::move(state), shared, nullptr);
    co_return co_await loop.shut_down();
  }
  // The listener leaves the loop's reactor for the lanes'.
  boost::system::error_code ec;
  const int listening = state.listener->release(ec);
  std::shared_ptr<async::RotatingAcceptor> acceptor;
  if (!ec)
    acceptor = async::RotatingAcceptor::start(listening, state.pool, accept_handlers(shared, events_tx, state.daemon),
                                              ec, state.spare.release());
  if (ec) co_return Status(fail(Error::io(ec).context("accepting connections")));
  auto [stops_tx, stops_rx] = async::make_channel<int>(executor);
  asio::co_spawn(executor, stop_source(std::move(stops_rx), shared, events_tx), async::LogShortage{"the stop watch"});
  asio::co_spawn(executor, tick_source(shared, events_tx, state.daemon.services.settings.socket_watch),
                 async::LogShortage{"the tick"});
  asio::co_spawn(executor, handoff_source(std::move(state.handoff_requests), events_tx),
                 async::LogShortage{"the handoff watch"});
  events_tx.reset();
  if (state.serving) std::exchange(state.serving, nullptr)(std::move(stops_tx));

  ServeLoop loop(std::move(state), shared, std::move(acceptor));
  for (;;) {
    auto event = co_await events_rx.receive();
    if (!event) co_return Status(fail("the serve loop lost its event sources"));
    if (shared->shutdown_requested) co_return co_await loop.shut_down();
    if (auto* failed = std::get_if<AcceptFailed>(&*event)) co_return Status(std::unexpected(std::move(failed->error)));
    if (auto* accepted = std::get_if<Accepted>(&*event)) {
      loop.accept(std::move(accepted->socket));
      continue;
    }
    if (std::holds_alternative<Tick>(*event)) {
      loop.watch_socket();
      continue;
    }
    if (auto* handoff = std::get_if<HandoffRequest>(&*event)) {
      shared->handing_off = true;
      auto handing = loop.hand_off(std::move(handoff->binary));
      co_await std::move(handing);
      shared->handing_off = false;
    }
  }
}

}  // namespace plaxon::daemon

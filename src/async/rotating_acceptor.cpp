#include "async/rotating_acceptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "async/lanes.hpp"

namespace plaxon::async {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;
using boost::system::error_code;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool out_of_descriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool passing_accept_error(const error_code& ec) {
  const int value = ec.value();
  return ec.category() == boost::system::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM || value == ECONNABORTED);
}

}  // namespace

// The lanes' threads and the owner's touch `holder` only under `mutex`.
struct RotatingAcceptor::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor fallback, Handlers handlers)
      : fallback(std::move(fallback)), handlers(std::move(handlers)) {}

  std::mutex mutex;
  const asio::any_io_executor fallback;
  const Handlers handlers;
  std::unique_ptr<Acceptor> holder;  // registered with one lane's reactor
  // The pause after a failed accept, made with the first listener: nothing
  // is made on the way out of descriptors or memory. It waits on the lane
  // (or fallback) it was made on; accepting resumes on the holder's.
  std::unique_ptr<asio::steady_timer> pause;
  std::uint64_t armed = 0;  // the accept in flight; older ones are stale
  bool stopped = false;
  int spare = -1;  // given up to take a connection while none is free

  ~State() {
    if (spare >= 0) ::close(spare);
  }

  // Held: mutex. A connection waiting while no descriptor is free, taken
  // through the spare one (made again once the connection is closed); -1
  // when there is none (or no spare).
  int take_with_spare() {
    if (spare < 0) return -1;
    ::close(spare);
    spare = -1;
    const int fd = ::accept4(holder->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) spare = open_spare();
    return fd;
  }

  // Held: mutex. The completion runs on the holder's lane, never inline.
  void arm() {
    const auto ticket = ++armed;
    holder->async_accept(holder->get_executor(), [self = shared_from_this(), ticket](error_code ec, Socket peer) {
      self->on_accept(ticket, ec, std::move(peer));
    });
  }

  // Held: mutex. The listener leaves this lane's reactor for the next
  // lane's (two epoll_ctl calls on this thread, no wake-up of that lane).
  error_code move_on() {
    auto next = pick_lane(fallback);
    if (next == holder->get_executor()) return {};
    error_code ec;
    const int fd = holder->release(ec);
    if (ec) return ec;
    auto moved = std::make_unique<Acceptor>(next);
    moved->assign(asio::local::stream_protocol(), fd, ec);
    if (!ec) {
      holder = std::move(moved);
      return {};
    }
    error_code back;
    holder->assign(asio::local::stream_protocol(), fd, back);
    if (back) ::close(fd);
    return back;
  }

  void on_accept(std::uint64_t ticket, error_code ec, Socket peer) {
    std::unique_lock lock(mutex);
    if (stopped) return;
    const bool current = ticket == armed;
    if (!ec) {
      // Moving on before serving: the next connection is taken by the next
      // lane while this one reads its hello.
      if (current) {
        if (auto moved = move_on(); moved) {
          stopped = true;
          lock.unlock();
          handlers.accepted(std::move(peer));
          handlers.failed(moved);
          return;
        }
        arm();
      }
      lock.unlock();
      handlers.accepted(std::move(peer));
      return;
    }
    if (!current) return;  // the listener was replaced
    if (out_of_descriptors(ec)) {
      // Refused at once: none waits for a descriptor that may not come.
      // The next accept waits for the spare, so the one after is refused
      // too rather than take the room the spare keeps.
      if (const int fd = take_with_spare(); fd >= 0) {
        lock.unlock();
        if (handlers.refused)
          handlers.refused(fd);
        else
          ::close(fd);
        lock.lock();
        if (spare < 0) spare = open_spare();
        if (!stopped && ticket == armed) arm();
        return;
      }
    }
    if (passing_accept_error(ec)) {
      // A pause still waiting is one of a replaced listener's: this
      // cancels it, and its stale ticket arms nothing.
      pause->expires_after(kAcceptPause);
      pause->async_wait([self = shared_from_this(), ticket](error_code) {
        std::lock_guard again(self->mutex);
        if (self->spare < 0) self->spare = open_spare();  // lost to another taker of the room
        if (!self->stopped && ticket == self->armed) self->arm();
      });
      lock.unlock();
      handlers.retrying(ec);
      return;
    }
    stopped = true;
    lock.unlock();
    handlers.failed(ec);
  }
};

std::shared_ptr<RotatingAcceptor> RotatingAcceptor::start(int listening, asio::any_io_executor fallback,
                                                          Handlers handlers, error_code& ec, int spare) {
  auto state = std::make_shared<State>(fallback, std::move(handlers));
  state->spare = spare;
  state->holder = std::make_unique<Acceptor>(pick_lane(fallback));
  state->pause = std::make_unique<asio::steady_timer>(state->holder->get_executor());
  state->holder->assign(asio::local::stream_protocol(), listening, ec);
  if (ec) {
    ::close(listening);
    return nullptr;
  }
  if (state->spare < 0) state->spare = open_spare();
  std::lock_guard lock(state->mutex);
  state->arm();
  return std::make_shared<RotatingAcceptor>(state);
}

error_code RotatingAcceptor::replace(int listening) {
  std::lock_guard lock(state_->mutex);
  error_code ec;
  auto fresh = std::make_unique<Acceptor>(state_->holder->get_executor());
  fresh->assign(asio::local::stream_protocol(), listening, ec);
  if (ec) {
    ::close(listening);
    return ec;
  }
  error_code ignored;
  state_->holder->close(ignored);  // its accept ends, aborted and stale
  state_->holder = std::move(fresh);
  if (!state_->stopped) state_->arm();
  return {};
}

void RotatingAcceptor::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  error_code ignored;
  state_->holder->close(ignored);
}

int RotatingAcceptor::native_handle() const {
  std::lock_guard lock(state_->mutex);
  return state_->holder->native_handle();
}

}  // namespace plaxon::async

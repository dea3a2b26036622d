/*
 * Reads a connection's bytes from an in-process relay's input or from its socket, and keeps the
 * descriptors that arrive alongside. receive_some asks the attached input on each turn of its loop
 * where the next bytes come from, and waits on the input's bell or on the socket when there are
 * none. take_input must therefore have set both the input and its bell, and end_input rings that
 * bell so that a waiting read looks again.
 */
#include "daemon/read_stash.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

proc::UniqueFd ReadStash::take_fd() {
  if (fds.empty()) return {};
  proc::UniqueFd fd = std::move(fds.front());
  fds.erase(fds.begin());
  return fd;
}

void ReadStash::take_input(std::shared_ptr<remote_relay::DirectInput> from, const asio::any_io_executor& executor) {
  input = std::move(from);
  input_bell = std::make_shared<async::Doorbell>(executor);
  // On one lane the reader takes the bytes before the relay reads on; the
  // relay may ring after the connection is gone.
  input->attach([bell = input_bell] { bell->ring_here(); });
}

void ReadStash::end_input() {
  if (!input) return;
  // Detached before the ring, so the woken read asks an input that is already detached.
  input->detach();
  input_bell->ring();
}

void ReadStash::ensure_buffer() {
  if (!bytes) bytes = std::make_unique<std::uint8_t[]>(kSize);
}

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the descriptors a read brought, up to the stash's limit.
void keep_fds(msghdr& msg, ReadStash& stash) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: where CMSG_LEN(0) is 16, a message of 24 bytes carries (24 -
    // 16) / 4 = 2 descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // Owned before the limit is checked, so a descriptor past kMaxFds is closed here instead of
      // leaking.
      proc::UniqueFd owned(fd);
      if (stash.fds.size() < ReadStash::kMaxFds) stash.fds.push_back(std::move(owned));
    }
  }
}

// What is left until `deadline`, at least a millisecond.
std::chrono::milliseconds until(Clock::time_point deadline) {
  // Rounded up so a wait does not end short of the deadline: 0.3 ms left becomes 1 ms, and so does
  // a deadline already passed.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(1));
}

asio::awaitable<void> wait_readable(Socket& socket, boost::system::error_code& out) {
  std::tie(out) = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_some(
    Socket& socket, std::span<std::uint8_t> into, ReadStash& stash, std::optional<Clock::time_point> deadline) {
  using R = std::pair<boost::system::error_code, std::size_t>;
  using Next = remote_relay::DirectInput::Next;
  for (;;) {
    if (stash.input) {
      switch (stash.input->next()) {
        case Next::kept:
          co_return R({}, stash.input->take(into));
        case Next::end:
          co_return R(asio::error::eof, 0);
        case Next::wait:
          if (!deadline) {
            co_await stash.input_bell->wait();
          } else {
            if (Clock::now() >= *deadline) co_return R(asio::error::timed_out, 0);
            (void)co_await async::race(until(*deadline), stash.input_bell->wait());
          }
          continue;
        case Next::socket:
          // Leaves only the switch; the socket is read below.
          break;
      }
    }
    iovec iov{into.data(), into.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ReadStash::kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps an empty socket from blocking the thread, and MSG_CMSG_CLOEXEC marks
    // received descriptors close-on-exec as they arrive.
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      if (msg.msg_controllen != 0) keep_fds(msg, stash);
      if (stash.input) stash.input->read_socket(static_cast<std::size_t>(n));
      // Zero bytes count as the end of the stream, so `into` must not be empty.
      if (n == 0) co_return R(asio::error::eof, 0);
      co_return R({}, static_cast<std::size_t>(n));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return R(boost::system::error_code(errno, boost::system::system_category()), 0);
    boost::system::error_code waited;
    if (!deadline) {
      co_await wait_readable(socket, waited);
      if (waited) co_return R(waited, 0);
      continue;
    }
    // Past the deadline only once a read has found nothing.
    if (Clock::now() >= *deadline) co_return R(asio::error::timed_out, 0);
    // Unless the wait itself failed, the loop reads once more, even when time ran out, so bytes
    // that came at the last moment are still taken.
    if (co_await async::race(until(*deadline), wait_readable(socket, waited)) && waited) co_return R(waited, 0);
  }
}

}  // namespace plaxon::daemon

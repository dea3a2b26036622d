#include "daemon/decode_gate.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.hpp"
#include "async/race.hpp"
#include "daemon/memory_return.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

asio::awaitable<DecodeGate::Permit> DecodeGate::acquire(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && used_ + bytes <= capacity_) {
      used_ += bytes;
      co_return Permit(shared_from_this(), bytes);
    }
    waiter = std::make_shared<Waiter>(Waiter{bytes});
    waiters_.push_back(waiter);
  }
  // Waiting is rare (several large requests at once); a short poll keeps
  // the gate free of wake-up bookkeeping.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Permit(shared_from_this(), bytes);
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t DecodeGate::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool DecodeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
}

void DecodeGate::release(std::size_t bytes) {
  note_freed(bytes);
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  while (!waiters_.empty() && used_ + waiters_.front()->bytes <= capacity_) {
    used_ += waiters_.front()->bytes;
    waiters_.front()->granted = true;
    waiters_.pop_front();
  }
}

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
  input->detach();
  input_bell->ring();
}

namespace {

// Bytes read in a row before the reader lets other work run.
constexpr std::size_t kYieldEvery = 256 * 1024;

// Large frames are decoded here; the gate bounds how many wait.
asio::thread_pool& decode_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Keeps the descriptors a read brought, up to the stash's limit.
void keep_fds(msghdr& msg, ReadStash& stash) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      proc::UniqueFd owned(fd);
      if (stash.fds.size() < ReadStash::kMaxFds) stash.fds.push_back(std::move(owned));
    }
  }
}

// One read of what has arrived, as async_read_some does (the end of the
// stream is asio::error::eof), keeping descriptors that came with it.
// With `limit`, a wait for bytes longer than that ends the read with
// asio::error::timed_out.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_some(
    Socket& socket, std::span<std::uint8_t> into, ReadStash& stash,
    std::optional<std::chrono::milliseconds> limit = std::nullopt) {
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
          co_await stash.input_bell->wait();
          continue;
        case Next::socket:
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
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      if (msg.msg_controllen != 0) keep_fds(msg, stash);
      if (stash.input) stash.input->read_socket(static_cast<std::size_t>(n));
      if (n == 0) co_return R(asio::error::eof, 0);
      co_return R({}, static_cast<std::size_t>(n));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return R(boost::system::error_code(errno, boost::system::system_category()), 0);
    if (limit) {
      boost::system::error_code waited;
      auto wait = [](Socket& s, boost::system::error_code& out) -> asio::awaitable<void> {
        std::tie(out) = co_await s.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      };
      if (!co_await async::race(*limit, wait(socket, waited))) co_return R(asio::error::timed_out, 0);
      if (waited) co_return R(waited, 0);
      continue;
    }
    auto [ec] = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return R(ec, 0);
  }
}

}  // namespace

asio::awaitable<Result<std::optional<protocol::Frame>>> read_gated_frame(Socket& socket,
                                                                         const std::shared_ptr<DecodeGate>& gate,
                                                                         ReadStash* stash) {
  using R = Result<std::optional<protocol::Frame>>;
  protocol::FrameReader reader;
  std::optional<DecodeGate::Permit> permit;
  std::size_t unyielded = 0;
  // Whether the payload has begun to arrive: a peer that announces a large
  // frame and sends nothing more holds nothing of the gate.
  bool payload_arriving = false;
  for (;;) {
    if (!permit && gate && (payload_arriving || (stash && stash->begin < stash->end))) {
      if (auto length = reader.payload_length(); length && *length > DecodeGate::kUngatedFrame)
        permit.emplace(co_await gate->acquire(*length + DecodeGate::value_bytes(*length)));
    }
    if (reader.complete()) break;
    if (stash && stash->begin < stash->end) {
      std::span<const std::uint8_t> kept(stash->bytes.get() + stash->begin, stash->end - stash->begin);
      // The header alone first, so a large frame asks the gate before its payload grows.
      if (!reader.payload_length()) kept = kept.first(std::min(kept.size(), protocol::kFrameHeaderBytes));
      auto took = reader.feed(kept);
      if (!took) co_return R(std::unexpected(std::move(took.error())));
      stash->begin += *took;
      continue;
    }
    auto into = reader.buffer();
    const bool stashing = stash && into.size() < ReadStash::kSize;
    if (stashing) {
      if (!stash->bytes) stash->bytes = std::make_unique<std::uint8_t[]>(ReadStash::kSize);
      stash->begin = stash->end = 0;
      into = std::span(stash->bytes.get(), ReadStash::kSize);
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (stash) {
      // A frame that holds the gate and stops arriving lets others have it.
      std::tie(ec, n) =
          co_await receive_some(socket, into, *stash, permit ? std::optional(DecodeGate::kStalledFrame) : std::nullopt);
      if (ec == asio::error::timed_out) {
        if (!gate->waiting()) continue;
        co_return R(fail("the request stopped arriving for {} s while others waited to be read",
                         DecodeGate::kStalledFrame.count() / 1000));
      }
    } else {
      std::tie(ec, n) =
          co_await socket.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
    }
    if (n != 0) {
      payload_arriving = reader.payload_length().has_value();
      if (stashing) {
        stash->end = n;
      } else if (auto st = reader.commit(n); !st) {
        co_return R(std::unexpected(std::move(st.error())));
      }
      // A large frame that keeps arriving would hold the thread until its
      // end: the other connections on it get a turn every so often.
      if ((unyielded += n) >= kYieldEvery) {
        unyielded = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    if (n != 0 && stashing) continue;  // fed above; an error or the end comes with the next read
    if (ec == asio::error::eof) {
      if (auto error = reader.end_of_stream()) co_return R(std::unexpected(std::move(*error)));
      co_return R(std::nullopt);
    }
    if (ec) co_return R(std::unexpected(Error::io(ec)));
  }
  protocol::RawFrame raw = reader.take();
  const protocol::DecodeLimits limits{DecodeGate::value_bytes(raw.payload.size())};
  if (raw.payload.size() <= DecodeGate::kUngatedFrame) {
    auto frame = protocol::decode_frame(std::move(raw), limits);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    co_return R(std::move(*frame));
  }
  auto [tx, rx] = async::OneShot<Result<protocol::Frame>>::make(co_await asio::this_coro::executor);
  asio::post(decode_pool(), [tx = std::move(tx), raw = std::move(raw), limits]() mutable {
    tx.send(protocol::decode_frame(std::move(raw), limits));
  });
  auto frame = co_await rx.receive();
  if (!frame) co_return R(std::unexpected(Error("decoding the frame was cancelled")));
  if (!*frame) co_return R(std::unexpected(std::move(frame->error())));
  co_return R(std::move(**frame));
}

}  // namespace plaxon::daemon

#include "daemon/decode_gate.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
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

asio::awaitable<ByteQueue::Permit> ByteQueue::acquire(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && used_ + bytes <= capacity_) {
      used_ += bytes;
      co_return Permit(shared_from_this(), bytes);
    }
    waiter = std::make_shared<Waiter>(Waiter{bytes, std::make_shared<async::Doorbell>(executor)});
    waiters_.push_back(waiter);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Permit(shared_from_this(), bytes);
    }
    co_await waiter->bell->wait();
  }
}

std::size_t ByteQueue::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void ByteQueue::release(std::size_t bytes) {
  note_freed(bytes);
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  while (!waiters_.empty() && used_ + waiters_.front()->bytes <= capacity_) {
    used_ += waiters_.front()->bytes;
    waiters_.front()->granted = true;
    waiters_.front()->bell->ring();
    waiters_.pop_front();
  }
}

DecodeGate::Hold::~Hold() { gate_->drop(*this); }

std::size_t DecodeGate::Hold::bytes() const {
  std::lock_guard lock(gate_->mutex_);
  return bytes_;
}

std::unique_ptr<DecodeGate::Hold> DecodeGate::hold() {
  std::unique_ptr<Hold> hold(new Hold(shared_from_this()));
  std::lock_guard lock(mutex_);
  ++frames_;
  return hold;
}

asio::awaitable<DecodeGate::Growth> DecodeGate::grow(Hold& hold, std::size_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (bytes <= hold.bytes_) co_return Growth::at_once;
    if (&hold == rescue_ || (waiters_.empty() && used_ + (bytes - hold.bytes_) <= settings_.capacity)) {
      used_ += bytes - hold.bytes_;
      hold.bytes_ = bytes;
      co_return Growth::at_once;
    }
    waiter = std::make_shared<Waiter>(Waiter{&hold, bytes, std::make_shared<async::Doorbell>(executor)});
    waiters_.push_back(waiter);
    grant_locked();
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Growth::waited;
    }
    co_await waiter->bell->wait();
  }
}

std::size_t DecodeGate::share_locked() const {
  const std::size_t share = settings_.capacity / std::max<std::size_t>(frames_, 1) / kStep * kStep;
  return std::max(share, kStep);
}

// Grants, in order, each waiter that fits and stays within its fair share;
// when none of those is left waiting, also those past their share that fit
// (room nobody within a share is waiting for). When every frame being read
// waits and none fits, none could ever go on: the first waiter finishes
// past the capacity (one such frame at a time).
void DecodeGate::grant_locked() {
  const std::size_t share = share_locked();
  auto grant = [&](Waiter& w) {
    used_ += w.bytes - w.hold->bytes_;
    w.hold->bytes_ = w.bytes;
    w.granted = true;
    w.bell->ring();
  };
  bool granted = false;
  for (int pass = 0; pass < 2; ++pass) {
    bool within_waits = false;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      Waiter& w = **it;
      const bool within = w.bytes <= share || waiters_.size() == 1;
      if ((within || pass == 1) && used_ + (w.bytes - w.hold->bytes_) <= settings_.capacity) {
        grant(w);
        granted = true;
        it = waiters_.erase(it);
        continue;
      }
      within_waits = within_waits || within;
      ++it;
    }
    if (within_waits) break;
  }
  if (!granted && !rescue_ && !waiters_.empty() && waiters_.size() == frames_) {
    rescue_ = waiters_.front()->hold;
    grant(*waiters_.front());
    waiters_.pop_front();
  }
}

void DecodeGate::drop(Hold& hold) {
  std::lock_guard lock(mutex_);
  // A reader ended while it waited (its connection went).
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) { return w->hold == &hold; });
  note_freed(hold.bytes_);
  used_ -= std::min(hold.bytes_, used_);
  hold.bytes_ = 0;
  if (rescue_ == &hold) rescue_ = nullptr;
  --frames_;
  grant_locked();
}

std::size_t DecodeGate::in_use() const {
  std::lock_guard lock(mutex_);
  return used_ + decode_->in_use();
}

bool DecodeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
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
          if (limit) {
            if (!co_await async::race(*limit, stash.input_bell->wait())) co_return R(asio::error::timed_out, 0);
          } else {
            co_await stash.input_bell->wait();
          }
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

namespace {

using Clock = std::chrono::steady_clock;

// Decodes a completed frame: a large one on the decode threads, within its
// value bytes.
asio::awaitable<Result<std::optional<protocol::Frame>>> decode_raw(protocol::RawFrame raw) {
  using R = Result<std::optional<protocol::Frame>>;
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

// Lets the other connections on this thread run every kYieldEvery bytes.
asio::awaitable<void> yield_every(std::size_t& unyielded, std::size_t n) {
  if ((unyielded += n) < kYieldEvery) co_return;
  unyielded = 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The payload of a frame above kUngatedFrame, read into a buffer that grows
// with the gate's hold, a step ahead of what has arrived.
asio::awaitable<Result<std::optional<protocol::Frame>>> read_gated_payload(Socket& socket, DecodeGate& gate,
                                                                           ReadStash& stash, bool stashed,
                                                                           protocol::FrameKind kind,
                                                                           std::size_t length) {
  using R = Result<std::optional<protocol::Frame>>;
  const auto give_up = gate.settings().give_up;
  std::unique_ptr<DecodeGate::Hold> hold;  // from the first payload byte on
  protocol::Bytes payload;
  // Address space only: pages are touched as the payload grows into them.
  try {
    payload.reserve(length);
  } catch (const std::bad_alloc&) {}
  if (!stash.bytes) stash.bytes = std::make_unique<std::uint8_t[]>(ReadStash::kSize);
  std::size_t filled = 0, unyielded = 0;
  // Since when the frame has brought less than kMinProgress (`brought`).
  auto window = Clock::now();
  std::size_t brought = 0;
  while (filled < length) {
    if (stash.begin < stash.end) {
      if (filled == payload.size()) {
        if (!hold) hold = gate.hold();
        const std::size_t next = std::min(length, filled + DecodeGate::kStep);
        if (co_await gate.grow(*hold, next) == DecodeGate::Growth::waited) {
          window = Clock::now();  // waiting for room is not arriving slowly
          brought = 0;
        }
        payload.resize(next);
      }
      const std::size_t n = std::min(stash.end - stash.begin, payload.size() - filled);
      std::memcpy(payload.data() + filled, stash.bytes.get() + stash.begin, n);
      stash.begin += n;
      filled += n;
      brought += n;
      continue;
    }
    // With no room left, the next bytes go to the stash first: the frame
    // grows only by what has arrived. Near its end, what follows it is read
    // into the stash too.
    std::span<std::uint8_t> into(payload.data() + filled, payload.size() - filled);
    const bool stashing = filled == payload.size() || (stashed && length - filled < ReadStash::kSize);
    if (stashing) {
      stash.begin = stash.end = 0;
      into = std::span(stash.bytes.get(), stashed ? ReadStash::kSize : std::min(ReadStash::kSize, length - filled));
    }
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(window + give_up - Clock::now()),
                               std::chrono::milliseconds(1));
    auto [ec, n] = co_await receive_some(socket, into, stash, left);
    if (n != 0) {
      if (stashing) {
        stash.end = n;
      } else {
        filled += n;
        brought += n;
      }
      co_await yield_every(unyielded, n);
    }
    const auto now = Clock::now();
    if (brought >= DecodeGate::kMinProgress) {
      window = now;
      brought = 0;
    } else if (now - window >= give_up) {
      if (hold && gate.waiting())
        co_return R(
            fail("the request arrived too slowly while others waited to be read: {} bytes in {} ms, under the {} KiB "
                 "that each {} ms must bring; {} of its {} bytes had arrived",
                 brought, std::chrono::duration_cast<std::chrono::milliseconds>(now - window).count(),
                 DecodeGate::kMinProgress / 1024, give_up.count(), filled, length));
      window = now;  // nobody waits: a new period
      brought = 0;
    }
    if (n != 0 || ec == asio::error::timed_out) continue;
    if (ec == asio::error::eof)
      co_return R(std::unexpected(Error::io(protocol::make_error_code(protocol::FrameErrc::UnexpectedEof))));
    if (ec) co_return R(std::unexpected(Error::io(ec)));
  }
  auto permit = co_await gate.decoding(DecodeGate::value_bytes(length));
  auto decoded = decode_raw(protocol::RawFrame{kind, std::move(payload)});
  co_return co_await std::move(decoded);
}

}  // namespace

asio::awaitable<Result<std::optional<protocol::Frame>>> read_gated_frame(Socket& socket,
                                                                         const std::shared_ptr<DecodeGate>& gate,
                                                                         ReadStash* stash) {
  using R = Result<std::optional<protocol::Frame>>;
  protocol::FrameReader reader;
  // Without a stash, reads reach no further than the frame.
  ReadStash own;
  ReadStash& kept_bytes = stash ? *stash : own;
  std::array<std::uint8_t, protocol::kFrameHeaderBytes> header{};
  std::size_t header_filled = 0;
  auto note_header = [&](std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), header.size() - header_filled);
    std::memcpy(header.data() + header_filled, bytes.data(), n);
    header_filled += n;
  };
  std::size_t unyielded = 0;
  for (;;) {
    if (reader.complete()) break;
    if (auto length = reader.payload_length(); length && gate && *length > DecodeGate::kUngatedFrame) {
      const auto kind = protocol::frame_kind_from_byte(header[0]);
      if (!kind) co_return R(fail("unknown frame kind {:#x}", header[0]));
      auto payload = read_gated_payload(socket, *gate, kept_bytes, stash != nullptr, *kind, *length);
      co_return co_await std::move(payload);
    }
    if (kept_bytes.begin < kept_bytes.end) {
      std::span<const std::uint8_t> kept(kept_bytes.bytes.get() + kept_bytes.begin, kept_bytes.end - kept_bytes.begin);
      // The header alone first, so a large frame is known before its payload is taken.
      if (!reader.payload_length()) {
        kept = kept.first(std::min(kept.size(), protocol::kFrameHeaderBytes - header_filled));
        note_header(kept);
      }
      auto took = reader.feed(kept);
      if (!took) co_return R(std::unexpected(std::move(took.error())));
      kept_bytes.begin += *took;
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
    if (stash)
      std::tie(ec, n) = co_await receive_some(socket, into, *stash);
    else
      std::tie(ec, n) =
          co_await socket.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
    if (n != 0) {
      if (stashing) {
        stash->end = n;
      } else {
        if (!reader.payload_length()) note_header(into.first(n));
        if (auto st = reader.commit(n); !st) co_return R(std::unexpected(std::move(st.error())));
      }
      co_await yield_every(unyielded, n);
    }
    if (n != 0 && stashing) continue;  // fed above; an error or the end comes with the next read
    if (ec == asio::error::eof) {
      if (auto error = reader.end_of_stream()) co_return R(std::unexpected(std::move(*error)));
      co_return R(std::nullopt);
    }
    if (ec) co_return R(std::unexpected(Error::io(ec)));
  }
  auto decoded = decode_raw(reader.take());
  co_return co_await std::move(decoded);
}

}  // namespace plaxon::daemon

#include "daemon/express.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <vector>

#include "daemon/tty.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::daemon {

protocol::Control drain_notice(std::uint64_t mark) { return protocol::Control(protocol::control::TtyDrain{mark}); }

namespace {

// A chunk goes the short way in up to this many data frames.
constexpr std::size_t kExpressFrames = 2;

struct Frames {
  std::array<std::array<std::uint8_t, protocol::kFrameHeaderBytes>, kExpressFrames> headers;
  std::array<iovec, 2 * kExpressFrames> iov;
  std::size_t count = 0;  // iovecs in use
  std::size_t bytes = 0;
};

// The data frames of `payload`, cut at kMaxDataFrame; false when they are
// more than kExpressFrames.
bool data_frames(std::span<const std::uint8_t> payload, Frames& out) {
  std::size_t at = 0, frame = 0;
  do {
    if (frame == kExpressFrames) return false;
    const std::size_t n = std::min(protocol::kMaxDataFrame, payload.size() - at);
    auto header = protocol::encode_frame_header(protocol::FrameKind::Data, n);
    if (!header) return false;
    out.headers[frame] = *header;
    out.iov[out.count++] = {out.headers[frame].data(), out.headers[frame].size()};
    if (n > 0) out.iov[out.count++] = {const_cast<std::uint8_t*>(payload.data() + at), n};
    out.bytes += out.headers[frame].size() + n;
    at += n;
    ++frame;
  } while (at < payload.size());
  return true;
}

long send_iov(int fd, iovec* iov, std::size_t count) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// What a send of `taken` bytes left of the frames.
std::vector<std::uint8_t> rest_of(const Frames& frames, std::size_t taken) {
  std::vector<std::uint8_t> rest;
  rest.reserve(frames.bytes - taken);
  for (std::size_t i = 0; i < frames.count; ++i) {
    const auto* base = static_cast<const std::uint8_t*>(frames.iov[i].iov_base);
    const std::size_t len = frames.iov[i].iov_len, skip = std::min(taken, len);
    taken -= skip;
    rest.insert(rest.end(), base + skip, base + len);
  }
  return rest;
}

}  // namespace

long send_now(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                  {const_cast<std::uint8_t*>(second.data()), second.size()}};
  return send_iov(fd, iov, second.empty() ? 1 : 2);
}

bool SocketExpress::try_write(const session::Chunk& bytes, const async::Sender<session::SessionOutput>& channel) {
  const std::size_t size = bytes ? bytes->size() : 0;
  std::lock_guard lock(mutex_);
  if (!queue_ || held_ != 0 || !channel.empty()) return false;
  if (tty_ && size == 0) return true;
  if (tty_ && !relay_locked(size, true)) return write_tty(bytes);
  const std::span<const std::uint8_t> payload = bytes ? std::span(*bytes) : std::span<const std::uint8_t>();
  Frames frames;
  if (!data_frames(payload, frames)) return false;  // many frames: the writer cuts them
  // Heavy output goes through the relay, which sends what has piled up in
  // one message.
  if (relay_stream_ && !tty_ && size < kRelayFrom &&
      relay_stream_->try_send(std::span(frames.iov.data(), frames.count), frames.bytes, relay_drained_))
    return true;
  const long n = send_iov(fd_, frames.iov.data(), frames.count);
  if (n <= 0) return false;  // nothing written: the long way (which meets any error)
  relay_drained_ = false;
  if (tty_) tty_->track(payload);
  const auto taken = static_cast<std::size_t>(n);
  // The rest goes first in the queue, before anything else.
  if (taken < frames.bytes) queue_held_locked(OutboundItem(RawBytes{rest_of(frames, taken)}));
  if (tty_)
    if (const auto mark = ask_drain_locked()) queue_held_locked(OutboundItem(drain_notice(*mark)));
  return true;
}

bool SocketExpress::write_tty(const session::Chunk& bytes) {
  if (!bytes || bytes->empty()) return true;
  const long n = tty_->write_now(*bytes);
  if (n <= 0) return false;  // the long way: it waits for room, or meets the failure
  const auto taken = static_cast<std::size_t>(n);
  if (taken == bytes->size()) return true;
  RawBytes rest{{bytes->begin() + static_cast<std::ptrdiff_t>(taken), bytes->end()}, true};
  queue_held_locked(OutboundItem(std::move(rest)));
  return true;
}

void SocketExpress::queue_held_locked(OutboundItem item) {
  ++held_;
  if (!queue_->send(std::move(item))) --held_;
}

bool SocketExpress::relay_locked(std::size_t size, bool may_start) {
  if (!relay_ && may_start && size >= kRelayFrom) relay_ = true;
  if (relay_) ++relayed_;
  return relay_;
}

std::optional<std::uint64_t> SocketExpress::ask_drain_locked() {
  if (!relay_ || asked_) return std::nullopt;
  asked_ = relayed_;
  return asked_;
}

bool SocketExpress::relay(std::size_t size, bool may_start) {
  std::lock_guard lock(mutex_);
  return relay_locked(size, may_start);
}

std::optional<std::uint64_t> SocketExpress::ask_drain() {
  std::lock_guard lock(mutex_);
  return ask_drain_locked();
}

void SocketExpress::drained(std::uint64_t mark) {
  std::optional<async::Sender<OutboundItem>> queue;
  std::optional<std::uint64_t> again;
  {
    std::lock_guard lock(mutex_);
    if (asked_ != mark) return;
    asked_.reset();
    if (relayed_ == mark) {
      relay_ = false;
      return;
    }
    // More went since: asked again, behind it. Sent unlocked: the writer
    // may run on this thread and take the lock.
    if (!queue_) return;
    again = ask_drain_locked();
    queue = queue_;
    ++held_;
  }
  if (!queue->send(OutboundItem(drain_notice(*again)))) done();
}

bool SocketExpress::relaying() {
  std::lock_guard lock(mutex_);
  return relay_;
}

void SocketExpress::hold() {
  std::lock_guard lock(mutex_);
  ++held_;
}

void SocketExpress::done() {
  std::lock_guard lock(mutex_);
  if (held_ != 0) --held_;
  relay_drained_ = false;  // the item went to the socket (or nowhere)
}

std::optional<session::SessionOutput> SocketExpress::take(async::Receiver<session::SessionOutput>& channel) {
  std::lock_guard lock(mutex_);
  auto item = channel.try_receive();
  if (item) ++held_;
  return item;
}

void SocketExpress::open(async::Sender<OutboundItem> queue, std::shared_ptr<TtyLink> tty) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  tty_ = std::move(tty);
}

void SocketExpress::close() {
  std::optional<async::Sender<OutboundItem>> queue;
  std::shared_ptr<TtyLink> tty;
  std::lock_guard lock(mutex_);
  queue.swap(queue_);
  tty.swap(tty_);
}

}  // namespace plaxon::daemon

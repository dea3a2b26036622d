/*
 * Holds typed keys in blocks and moves frames to the daemon without blocking. A frame goes
 * straight to the socket while nothing is queued; what the socket leaves is appended to `pending`,
 * its size to `frames`, and write_pending() drains both later. The sizes in `frames` add up to the
 * length of `pending`, which is how whole frames can be dropped or taken back without cutting one
 * in half. Before a change of connection, take_unsent_data() must come ahead of replace_stream(),
 * which empties the queue.
 */
#include "client/attach_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd_io.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::client {

void HeldKeys::add(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    std::string& last = blocks_.back();
    const std::size_t n = std::min(bytes.size(), kBlock - last.size());
    last.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

void HeldKeys::put_front(std::string_view bytes) {
  if (bytes.empty()) return;
  // `from_` counts only for the first block, so the bytes already taken are cut off before other
  // blocks go in front; otherwise they would be sent again.
  if (!blocks_.empty()) blocks_.front().erase(0, from_);
  from_ = 0;
  size_ += bytes.size();
  // The last block first, so the first is the one at the front.
  for (std::size_t end = bytes.size(); end != 0;) {
    // 150 KiB is cut from its end into 64, 64 and 22 KiB, so the short block ends up first.
    const std::size_t begin = end > kBlock ? end - kBlock : 0;
    blocks_.emplace_front(bytes.substr(begin, end - begin));
    end = begin;
  }
}

std::string_view HeldKeys::front(std::size_t most) const {
  if (blocks_.empty()) return {};
  return std::string_view(blocks_.front()).substr(from_, most);
}

void HeldKeys::taken(std::size_t n) {
  // Without this bound the loop would reach front() on an empty deque.
  n = std::min(n, size_);
  size_ -= n;
  while (n != 0) {
    const std::size_t part = std::min(n, blocks_.front().size() - from_);
    from_ += part;
    n -= part;
    if (from_ == blocks_.front().size()) {
      blocks_.pop_front();
      from_ = 0;
    }
  }
  if (size_ == 0) clear();
}

void HeldKeys::clear() {
  std::deque<std::string>().swap(blocks_);
  from_ = 0;
  size_ = 0;
}

Status Attachment::send_frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload, int fd) {
  // The first socket error sticks: later frames are refused with it until replace_stream().
  if (send_failed) return std::unexpected(*send_failed);
  auto header = protocol::encode_frame_header(kind, payload.size());
  if (!header) return std::unexpected(std::move(header.error()));
  std::size_t taken = 0;
  // Behind queued bytes a direct write would land in the middle of another frame.
  if (pending.empty()) {
    iovec iov[2] = {{header->data(), header->size()}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    OneFdControl control;
    if (fd >= 0) carry_fd(msg, control, fd);
    ssize_t n;
    do {
      n = ::sendmsg(stream.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail_send(errno);
    // A full socket counts as zero bytes taken, so the whole frame is queued.
    taken = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (taken == header->size() + payload.size()) return {};
  }
  const std::size_t from_header = std::min(taken, header->size());
  pending.append(reinterpret_cast<const char*>(header->data()) + from_header, header->size() - from_header);
  const std::size_t from_payload = taken - from_header;
  pending.append(reinterpret_cast<const char*>(payload.data()) + from_payload, payload.size() - from_payload);
  // If the socket took the header and 30 bytes of a 100-byte payload, 70 is stored here and the
  // head counts as started.
  frames.push_back(header->size() + payload.size() - taken);
  if (frames.size() == 1) head_started = taken > 0;
  return {};
}

Status Attachment::send_control(const protocol::Control& message, int fd) {
  const std::string json = protocol::control_to_json(message);
  return send_frame(protocol::FrameKind::Control,
                    std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), fd);
}

void Attachment::drop_unsent() {
  const std::size_t keep = head_started && !frames.empty() ? frames.front() : 0;
  pending.resize(keep);
  frames.clear();
  if (keep != 0) frames.push_back(keep);
}

std::string Attachment::take_unsent_data() {
  // The rest of a started frame has no header at its front to parse, so the walk begins behind it.
  std::size_t at = head_started && !frames.empty() ? frames.front() : 0;
  std::string data;
  while (at + protocol::kFrameHeaderBytes <= pending.size()) {
    const auto* header = reinterpret_cast<const std::uint8_t*>(pending.data() + at);
    const std::size_t length = protocol::wire::load_u32(header + 1);
    if (header[0] == static_cast<std::uint8_t>(protocol::FrameKind::Data))
      data.append(pending, at + protocol::kFrameHeaderBytes, length);
    at += protocol::kFrameHeaderBytes + length;
  }
  // Only after the copy, since this truncates `pending`.
  drop_unsent();
  return data;
}

Status Attachment::fail_send(int err) {
  send_failed = Error::errno_error(err);
  return std::unexpected(*send_failed);
}

void Attachment::write_pending() {
  while (!pending.empty() && !send_failed) {
    const ssize_t n = ::send(stream.native_handle(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pending.erase(0, static_cast<std::size_t>(n));
      taken_from_frames(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      fail_send(n < 0 ? errno : EPIPE);
    }
  }
}

void Attachment::taken_from_frames(std::size_t n) {
  while (n != 0 && !frames.empty()) {
    const std::size_t part = std::min(n, frames.front());
    n -= part;
    frames.front() -= part;
    // With sizes 70 and 50, 100 bytes written remove the first and leave 20 of a started second;
    // 70 written leave the second unstarted.
    head_started = frames.front() != 0;
    if (frames.front() == 0) frames.pop_front();
  }
}

void Attachment::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (must_write()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would then wait without end.
    if (left.count() <= 0) return;
    pollfd out{stream.native_handle(), POLLOUT, 0};
    if (::poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail_send(errno);
    write_pending();
  }
}

void Attachment::replace_stream(DaemonStream next) {
  boost::system::error_code ignored;
  stream.close(ignored);
  stream = std::move(next);
  // The rest of a half-sent frame would be garbage at the start of a new stream.
  pending.clear();
  frames.clear();
  head_started = false;
  send_failed.reset();
}

void Attachment::stop() {
  if (input >= 0) ::close(input);
  // A second stop() then cannot close a descriptor number that has been reused.
  input = -1;
  boost::system::error_code ignored;
  stream.close(ignored);
}

}  // namespace plaxon::client

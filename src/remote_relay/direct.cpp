/*
 * Sends a session's output to a WebSocket client as one binary frame, by a sendmsg straight to the
 * client's socket. One mutex guards the state flags, the client descriptor and the unsent rest, so
 * sender threads and the relay's strand agree on who may write. The relay brackets its own traffic
 * in pairs: read then sent, begin_write then end_write, begin_flush (or a flush_first start) then
 * end_flush. A process-wide registry finds the stream by the name its peer socket is bound to.
 */
#include "remote_relay/direct.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <map>

namespace plaxon::remote_relay {

namespace {

constexpr std::size_t kMaxParts = 7;

struct Registry {
  std::mutex mutex;
  // Weak pointers leave a stream's lifetime to its owners; std::less<> allows a lookup by
  // string_view without building a string.
  std::map<std::string, std::weak_ptr<DirectStream>, std::less<>> streams;
};

Registry& registry() {
  static auto* all = new Registry();  // never torn down: relays may outlive statics
  return *all;
}

// The header of an unmasked final binary frame of `size` bytes.
std::size_t binary_header(std::size_t size, std::array<std::uint8_t, 10>& header) {
  header[0] = 0x82;
  if (size < 126) {
    header[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size <= 0xffff) {
    // 126 announces a 16-bit big-endian length: 300 bytes give 126, 1, 44.
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  // 127 announces a 64-bit length; a message of kMaxMessage (65536) is one past 0xffff and takes
  // this form.
  header[1] = 127;
  for (int i = 0; i < 8; ++i)
    header[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

}  // namespace

DirectStream::DirectStream(std::string name, int daemon_fd) : name_(std::move(name)), daemon_fd_(daemon_fd) {}

DirectStream::~DirectStream() {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  // This stream's own entry has expired by now; one that has not belongs to a newer stream of the
  // same name and stays.
  if (auto it = all.streams.find(name_); it != all.streams.end() && it->second.expired()) all.streams.erase(it);
}

// `bytes` must equal the sum of the parts, because the header announces it to the client before
// they follow.
bool DirectStream::try_send(std::span<const iovec> parts, std::size_t bytes, bool& drained) {
  if (bytes == 0 || bytes > kMaxMessage || parts.size() > kMaxParts) return false;
  std::array<std::uint8_t, 10> header;
  std::array<iovec, kMaxParts + 1> iov;
  iov[0] = {header.data(), binary_header(bytes, header)};
  std::size_t count = 1;
  for (const auto& part : parts) iov[count++] = part;
  const std::size_t total = iov[0].iov_len + bytes;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (client_fd_ < 0 || !idle_ || writing_ || flushing_ || !rest_.empty()) return false;
    if (!drained) {
      int unread = 0;
      // Unread bytes here are older output that must reach the client first; a failed ioctl also
      // sends the message the long way.
      if (::ioctl(daemon_fd_, SIOCINQ, &unread) != 0 || unread != 0) return false;
      drained = true;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n;
    do n = ::sendmsg(client_fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // the long way meets the error, or waits for room
    auto taken = static_cast<std::size_t>(n);
    if (taken == total) return true;
    // Keeps what was not taken: with a 4-byte header, a 300-byte part and 104 bytes sent, the
    // header is skipped whole, then 100 bytes of the part, and 200 go to rest_.
    for (std::size_t i = 0; i < count; ++i) {
      const auto* base = static_cast<const std::uint8_t*>(iov[i].iov_base);
      const std::size_t skip = std::min(taken, iov[i].iov_len);
      taken -= skip;
      rest_.insert(rest_.end(), base + skip, base + iov[i].iov_len);
    }
    // Copied under the lock but called after it, so the callback can call begin_flush without
    // deadlock.
    wake = rest_left_;
  }
  if (wake) wake();
  return true;
}

void DirectStream::open(int client_fd, std::function<void()> rest_left) {
  std::lock_guard lock(mutex_);
  client_fd_ = client_fd;
  rest_left_ = std::move(rest_left);
}

void DirectStream::close() {
  std::lock_guard lock(mutex_);
  client_fd_ = -1;
}

long DirectStream::read(std::span<char> into) {
  std::lock_guard lock(mutex_);
  ssize_t n;
  do n = ::recv(daemon_fd_, into.data(), into.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // Cleared under the same lock as the recv, so try_send cannot find the socket empty while these
  // bytes still wait in the relay.
  if (n > 0) idle_ = false;
  return n;
}

void DirectStream::sent() {
  std::lock_guard lock(mutex_);
  idle_ = true;
}

DirectStream::Start DirectStream::begin_write(std::uint8_t first, std::vector<std::uint8_t>& rest) {
  std::lock_guard lock(mutex_);
  // Checked only when no write is unfinished, since the first byte of a continued write may be
  // payload.
  if (!writing_ && first == 0x88) client_fd_ = -1;  // a close message: nothing follows it
  // writing_ is not set here, so the write has not begun and needs another begin_write.
  if (flushing_) return Start::wait;
  writing_ = true;
  if (rest_.empty()) return Start::write;
  rest.swap(rest_);
  rest_.clear();
  flushing_ = true;
  return Start::flush_first;
}

void DirectStream::end_write(bool whole) {
  std::lock_guard lock(mutex_);
  // After a partial write the flag stays set, which keeps a direct frame from landing in the
  // middle of the relay's own.
  if (whole) writing_ = false;
}

bool DirectStream::begin_flush(std::vector<std::uint8_t>& rest) {
  std::lock_guard lock(mutex_);
  if (flushing_ || writing_ || rest_.empty()) return false;
  rest.swap(rest_);
  rest_.clear();
  flushing_ = true;
  return true;
}

void DirectStream::end_flush() {
  std::lock_guard lock(mutex_);
  flushing_ = false;
}

std::shared_ptr<DirectStream> direct_stream_of_peer(int fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return nullptr;
  const std::size_t name_length =
      length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  // Abstract names start with a zero byte and have no terminator, so the length delimits them;
  // unnamed and path-bound peers are turned away.
  if (name_length < 2 || peer.sun_path[0] != '\0') return nullptr;
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  const auto it = all.streams.find(std::string_view(peer.sun_path, name_length));
  return it == all.streams.end() ? nullptr : it->second.lock();
}

std::string relay_socket_name() {
  static std::atomic<unsigned long> counter{0};
  // The leading zero byte puts the name in Linux's abstract namespace, which leaves no file to
  // remove.
  std::string name(1, '\0');
  name += "plaxond-relay/" + std::to_string(::getpid()) + "/" + std::to_string(counter.fetch_add(1));
  return name;
}

void register_direct_stream(const std::string& name, const std::shared_ptr<DirectStream>& stream) {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  all.streams[name] = stream;
}

}  // namespace plaxon::remote_relay

/*
 * Carries length-prefixed frames over Unix stream sockets and sets up the directories and
 * listeners they need. writeFrame() and readFrame() lean on IPCFrame for the length and on
 * writeAll() and readAll() for partial transfers. IPCListener::bind() takes a file lock before it
 * touches the socket path, and the lock is what decides which process may replace that path.
 * Errors from system calls save errno before any cleanup that could overwrite it.
 */
#include "SimulatorIPC/IPC.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace SimulatorIPC {

IPCError IPCError::invalidFrameSize(std::int64_t size) {
  return {Kind::invalidFrameSize, size, {}, "invalid frame size " + std::to_string(size)};
}

IPCError IPCError::pathTooLong(std::string path, int limit) {
  // The text is built before `path` is moved into the error; the other factories that take a
  // string keep the same order.
  std::string text = "socket path is " + std::to_string(path.size()) + " bytes, over the " + std::to_string(limit) +
                     "-byte sockaddr_un limit: " + path;
  return {Kind::pathTooLong, limit, std::move(path), std::move(text)};
}

IPCError IPCError::failed(std::string operation, int errnoValue) {
  std::string text = operation + " failed: " + std::strerror(errnoValue);
  return {Kind::failed, errnoValue, std::move(operation), std::move(text)};
}

IPCError IPCError::sharedDirectory(std::string path) {
  std::string text = path + " is not private to this user";
  return {Kind::sharedDirectory, 0, std::move(path), std::move(text)};
}

IPCError IPCError::closed() { return {Kind::closed, 0, {}, "socket closed by peer"}; }
IPCError IPCError::timedOut() { return {Kind::timedOut, 0, {}, "socket timed out"}; }

IPCSystemError::IPCSystemError(std::string path, int code)
    : code_(code), description_(std::move(path) + ": " + std::strerror(code)) {}

namespace IPCFrame {

// Writes the highest byte first: a size of 258 becomes 0, 0, 1, 2. The range check comes before
// the narrowing to 32 bits, so no size is cut short.
std::array<std::uint8_t, 4> header(std::int64_t size) {
  if (size < 1 || size > maximumSize) throw IPCError::invalidFrameSize(size);
  auto n = static_cast<std::uint32_t>(size);
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::int64_t size(std::span<const std::uint8_t> header) {
  if (header.size() != 4) throw IPCError::invalidFrameSize(static_cast<std::int64_t>(header.size()));
  // Adding up in 64 bits keeps a high first byte from turning the number negative: four bytes of
  // 255 give 4294967295, which the limit then rejects.
  std::int64_t n = (std::int64_t{header[0]} << 24) | (std::int64_t{header[1]} << 16) | (std::int64_t{header[2]} << 8) |
                   std::int64_t{header[3]};
  if (n == 0 || n > maximumSize) throw IPCError::invalidFrameSize(n);
  return n;
}

}  // namespace IPCFrame

namespace {

sockaddr_un addressFor(const std::string& path) {
  // One byte is kept for the terminating zero, so 103 bytes is the longest path accepted. The zero
  // itself comes from the cleared structure, not from the copy.
  if (path.size() > static_cast<std::size_t>(IPCSocket::pathCapacity - 1))
    throw IPCError::pathTooLong(path, IPCSocket::pathCapacity);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Zero seconds means no time limit. The limit applies to each single send or receive, so a frame
// that arrives in pieces can take longer in total.
void setTimeouts(int fd, int seconds) {
  timeval value{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void writeAll(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process by default.
    ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw IPCError::failed("write", errno);
    }
    if (sent == 0) throw IPCError::closed();
    data += sent;
    count -= static_cast<std::size_t>(sent);
  }
}

void readAll(int fd, std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    ssize_t got = ::recv(fd, data, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw IPCError::timedOut();
      throw IPCError::failed("read", errno);
    }
    // An end of stream counts as closed even in the middle of a frame, so a part of a payload is
    // never handed on.
    if (got == 0) throw IPCError::closed();
    data += got;
    count -= static_cast<std::size_t>(got);
  }
}

}  // namespace

namespace IPCSocket {

std::optional<int> connect(const std::string& path, int timeoutSeconds) {
  // Runs before the socket is created, so a path that is too long throws with no descriptor to
  // close.
  sockaddr_un address = addressFor(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  setTimeouts(fd, timeoutSeconds);
  return fd;
}

void setTimeout(int fd, int seconds) { setTimeouts(fd, seconds); }

void writeFrame(int fd, std::span<const std::uint8_t> payload) {
  // An empty or oversized payload throws here, before a byte is sent, and the stream stays usable.
  // Header and payload go out in separate writes, so two threads must not write frames to one
  // socket at the same time.
  auto head = IPCFrame::header(static_cast<std::int64_t>(payload.size()));
  writeAll(fd, head.data(), head.size());
  writeAll(fd, payload.data(), payload.size());
}

Bytes readFrame(int fd) {
  std::array<std::uint8_t, 4> head{};
  readAll(fd, head.data(), head.size());
  // The size is checked before the buffer is allocated, which bounds the allocation at 16 MiB.
  // After an error part-way through a frame the socket no longer stands at a frame boundary.
  Bytes payload(static_cast<std::size_t>(IPCFrame::size(head)));
  readAll(fd, payload.data(), payload.size());
  return payload;
}

void prepareDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw IPCSystemError(path, error.value());
  // Creation follows the process umask and leaves an existing directory as it is, so this call is
  // what sets the mode in both cases.
  if (::chmod(path.c_str(), ownerOnlyPermissions) != 0) throw IPCSystemError(path, errno);
}

void requirePrivateDirectory(const std::string& path, bool creating) {
  if (creating && ::mkdir(path.c_str(), ownerOnlyPermissions) != 0 && errno != EEXIST)
    throw IPCSystemError(path, errno);
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at the path is refused even when it leads to
  // a private directory.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && !creating) return;
    throw IPCSystemError(path, errno ? errno : EIO);
  }
  bool directory = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  // The mask picks the group and other bits: 0700 gives 0 and passes, while 0750 leaves 050 and is
  // either narrowed or refused.
  if (directory && (info.st_mode & 077) == 0) return;
  if (directory && creating && ::chmod(path.c_str(), ownerOnlyPermissions) == 0) return;
  throw IPCError::sharedDirectory(path);
}

}  // namespace IPCSocket

std::shared_ptr<IPCListener> IPCListener::bind(const std::string& path, int backlog) {
  sockaddr_un address = addressFor(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw IPCError::failed("socket", errno);
  std::string lockPath = path + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    int code = errno;
    ::close(fd);
    throw IPCError::failed("open lock", code);
  }
  // The lock is tried without waiting. Held elsewhere, it gives a null result rather than an
  // error, and the socket at the path is left untouched.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(lockFd);
    ::close(fd);
    if (code == EWOULDBLOCK) return nullptr;
    throw IPCError::failed("lock", code);
  }
  // Only a stale socket of this user is replaced; anything else at the path
  // makes the bind fail.
  struct stat info {};
  // Must come after the lock is won, or it would remove the socket of a process still serving the
  // path.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    ::close(lockFd);
    ::close(fd);
    throw IPCError::failed("bind", code);
  }
  if (::listen(fd, backlog) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    ::close(lockFd);
    ::close(fd);
    throw IPCError::failed("listen", code);
  }
  return std::make_shared<IPCListener>(fd, lockFd, path);
}

// The path goes first, while the lock is still held. Released earlier, the lock could pass to a
// new listener whose fresh socket would then be unlinked. The lock file itself stays on disk.
IPCListener::~IPCListener() {
  ::unlink(path_.c_str());
  ::close(lockFileDescriptor_);
  ::close(fileDescriptor_);
}

}  // namespace SimulatorIPC

// Frames of 1 byte to 16 MiB (a 4-byte big-endian length, then the payload)
// over local stream sockets, and the few socket and directory operations
// both ends of the bridge need. Every call blocks the calling thread and
// works on a descriptor the caller owns; failures are IPCError (or
// IPCSystemError for directory checks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace SimulatorIPC {

using Bytes = std::vector<std::uint8_t>;

class IPCError : public std::exception {
 public:
  enum class Kind { invalidFrameSize, pathTooLong, failed, sharedDirectory, closed, timedOut };

  static IPCError invalidFrameSize(std::int64_t size);
  static IPCError pathTooLong(std::string path, int limit);
  static IPCError failed(std::string operation, int errnoValue);
  static IPCError sharedDirectory(std::string path);
  static IPCError closed();
  static IPCError timedOut();

  Kind kind() const { return kind_; }
  std::int64_t size() const { return number_; }
  int limit() const { return static_cast<int>(number_); }
  int errnoValue() const { return static_cast<int>(number_); }
  const std::string& path() const { return text_; }
  const std::string& operation() const { return text_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const IPCError& other) const {
    return kind_ == other.kind_ && number_ == other.number_ && text_ == other.text_;
  }

 private:
  IPCError(Kind kind, std::int64_t number, std::string text, std::string description)
      : kind_(kind), number_(number), text_(std::move(text)), description_(std::move(description)) {}
  Kind kind_;
  std::int64_t number_;
  std::string text_;
  std::string description_;
};

/// A failed system call of the directory operations: "<path>: <system text>".
class IPCSystemError : public std::exception {
 public:
  IPCSystemError(std::string path, int code);
  int code() const { return code_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string description_;
};

namespace IPCFrame {
inline constexpr std::int64_t maximumSize = 16 * 1024 * 1024;
/// The 4-byte header of a payload of `size` bytes; 1 to maximumSize only.
std::array<std::uint8_t, 4> header(std::int64_t size);
/// The size a header announces; exactly 4 bytes, announcing 1 to maximumSize.
std::int64_t size(std::span<const std::uint8_t> header);
}  // namespace IPCFrame

namespace IPCSocket {
/// sun_path's size, terminating zero included.
inline constexpr int pathCapacity = 104;
inline constexpr unsigned ownerOnlyPermissions = 0700;

/// A connected socket, or nothing when nobody accepts at the path. Throws
/// only pathTooLong. Receive and send time-outs are `timeoutSeconds`.
std::optional<int> connect(const std::string& path, int timeoutSeconds);
void setTimeout(int fd, int seconds);
void writeFrame(int fd, std::span<const std::uint8_t> payload);
Bytes readFrame(int fd);
/// Creates the directory (and parents) with 0700 and narrows it to 0700.
void prepareDirectory(const std::string& path);
/// Makes sure the path is a directory of this user with no group or other
/// permission (narrowing it when `creating`); a missing path passes when not
/// `creating`. Throws sharedDirectory or IPCSystemError.
void requirePrivateDirectory(const std::string& path, bool creating);
}  // namespace IPCSocket

/// A listening socket that holds an exclusive lock on "<path>.lock" for its
/// life. Its end unlinks the path, releases the lock and closes the socket.
class IPCListener {
 public:
  /// Nothing when a live process holds the lock (serves the path).
  static std::shared_ptr<IPCListener> bind(const std::string& path, int backlog);
  ~IPCListener();
  IPCListener(const IPCListener&) = delete;
  IPCListener& operator=(const IPCListener&) = delete;

  int fileDescriptor() const { return fileDescriptor_; }
  const std::string& path() const { return path_; }

  IPCListener(int fd, int lockFd, std::string path)
      : fileDescriptor_(fd), lockFileDescriptor_(lockFd), path_(std::move(path)) {}

 private:
  int fileDescriptor_;
  int lockFileDescriptor_;
  std::string path_;
};

}  // namespace SimulatorIPC

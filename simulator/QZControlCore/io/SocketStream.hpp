// A connected stream socket that callers read and write without blocking a
// thread on the socket itself: each attempt is non-blocking, and while the
// socket is not ready the caller waits for the reactor's readiness report.
// Stopping the caller's std::stop_token closes the whole stream. At most one
// read and one write run at a time (a second one fails with EBUSY).
// Failures are PosixError (or CancellationError).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

class SocketStream {
 public:
  static constexpr std::size_t chunkSize = 65536;

  /// Takes ownership of `descriptor`: makes it non-blocking and
  /// close-on-exec. A descriptor that is not a socket fails (ENOTSOCK); on
  /// any failure the descriptor is closed.
  explicit SocketStream(int descriptor);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  /// Up to min(maxBytes, chunkSize) bytes, or nothing at the end of the
  /// stream. EINVAL when maxBytes < 1.
  std::optional<Data> read(std::size_t maxBytes, std::stop_token cancel = {});
  /// Sends all of `bytes` (at most chunkSize, else EMSGSIZE).
  void write(const Data& bytes, std::stop_token cancel = {});
  /// Shuts the socket down both ways and closes it; idempotent.
  void close();

 private:
  void begin(bool reading);
  void endOperation(bool reading);
  void waitForReadiness(bool readable, const std::stop_token& cancel);

  std::mutex lock_;
  int descriptor_;
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace QZControlCore

// Readiness waits watch a duplicate of the socket on the reactor (the
// reactor duplicates it itself), so close() may run at any time: shutting the
// socket down makes a pending wait report readiness and the next attempt
// then fails with EBADF, or with CancellationError when cancellation closed it.
#include "QZControlCore/io/SocketStream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Reactor.hpp"

namespace QZControlCore {

SocketStream::SocketStream(int descriptor) : descriptor_(descriptor) {
  int flags = fcntl(descriptor, F_GETFL);
  int type = 0;
  socklen_t length = sizeof type;
  int failure = 0;
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0 ||
      getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    failure = errno;
  }
  // The destructor does not run when a constructor throws, so the descriptor is closed here; errno
  // was saved before that because close may change it.
  if (failure != 0) {
    ::close(descriptor);
    descriptor_ = -1;
    throw PosixError(failure);
  }
}

SocketStream::~SocketStream() { close(); }

void SocketStream::close() {
  std::lock_guard guard(lock_);
  if (descriptor_ < 0) return;
  ::shutdown(descriptor_, SHUT_RDWR);
  ::close(descriptor_);
  // Marks the stream closed, so a second call returns early and cannot close a number the system
  // has since given to another file.
  descriptor_ = -1;
}

// Claims the single read or write slot. When this throws, the caller has not yet built its End
// guard, so the flag of an operation already running stays set.
void SocketStream::begin(bool reading) {
  std::lock_guard guard(lock_);
  if (descriptor_ < 0) throw PosixError(EBADF);
  bool& flag = reading ? reading_ : writing_;
  if (flag) throw PosixError(EBUSY);
  flag = true;
}

void SocketStream::endOperation(bool reading) {
  std::lock_guard guard(lock_);
  (reading ? reading_ : writing_) = false;
}

// Registers the watch under lock_, so close() cannot slip in between the descriptor check and the
// registration; the wait itself runs without the lock, which lets close() proceed. Returning does
// not promise data: the caller simply tries again.
void SocketStream::waitForReadiness(bool readable, const std::stop_token& cancel) {
  auto ready = std::make_shared<AsyncEvent<void>>();
  Reactor::Id watch;
  {
    std::lock_guard guard(lock_);
    if (descriptor_ < 0) {
      // The caller's own stop callback may have closed the descriptor; checking for cancellation
      // first reports CancellationError instead of EBADF.
      checkCancellation(cancel);
      throw PosixError(EBADF);
    }
    try {
      watch = Reactor::shared().watch(descriptor_, readable ? Reactor::Interest::readable : Reactor::Interest::writable,
                                      [ready] { ready->happen(); });
    } catch (const PosixError&) {
      checkCancellation(cancel);
      throw;
    }
  }
  try {
    ready->wait(cancel);
  } catch (...) {
    Reactor::shared().unwatch(watch);
    throw;
  }
  checkCancellation(cancel);
}

std::optional<Data> SocketStream::read(std::size_t maxBytes, std::stop_token cancel) {
  // A zero-length receive could return 0 and look like the end of the stream.
  if (maxBytes < 1) throw PosixError(EINVAL);
  begin(true);
  struct End {
    SocketStream* stream;
    ~End() { stream->endOperation(true); }
  } end{this};
  // Declared after the guard and so destroyed first: its destructor waits for a close() running on
  // another thread before the read slot is freed. If the token is already stopped, close() runs
  // right here.
  std::stop_callback onCancel(cancel, [this] { close(); });
  for (;;) {
    checkCancellation(cancel);
    Data buffer(std::min(maxBytes, chunkSize));
    ssize_t n;
    int code = 0;
    {
      // The attempt does not block, so the lock is held briefly, and it keeps close() from
      // releasing the descriptor number during the call.
      std::lock_guard guard(lock_);
      if (descriptor_ < 0) {
        n = -1;
        code = EBADF;
      } else {
        n = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
        if (n < 0) code = errno;
      }
    }
    if (n > 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (n == 0) return std::nullopt;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      waitForReadiness(true, cancel);
      continue;
    }
    if (code == EINTR) continue;
    checkCancellation(cancel);
    throw PosixError(code);
  }
}

void SocketStream::write(const Data& bytes, std::stop_token cancel) {
  if (bytes.size() > chunkSize) throw PosixError(EMSGSIZE);
  begin(false);
  struct End {
    SocketStream* stream;
    ~End() { stream->endOperation(false); }
  } end{this};
  std::stop_callback onCancel(cancel, [this] { close(); });
  std::size_t sent = 0;
  // One send may take only a part: if 40000 of 65536 bytes go out, the next attempt sends the
  // other 25536 from offset 40000. Empty input skips the loop but still needs an open stream.
  while (sent < bytes.size()) {
    checkCancellation(cancel);
    ssize_t n;
    int code = 0;
    {
      std::lock_guard guard(lock_);
      if (descriptor_ < 0) {
        n = -1;
        code = EBADF;
      } else {
        // MSG_NOSIGNAL: a peer that has gone yields EPIPE, not SIGPIPE.
        n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) code = errno;
      }
    }
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw PosixError(EPIPE);
    if (code == EAGAIN || code == EWOULDBLOCK) {
      waitForReadiness(false, cancel);
      continue;
    }
    if (code == EINTR) continue;
    checkCancellation(cancel);
    throw PosixError(code);
  }
}

}  // namespace QZControlCore

// Plain and TLS tailnet connections over stream sockets. A connection is
// closed with shutdown(2) so a thread blocked on it wakes; the descriptor
// itself is released only when the object goes. TLS runs on a non-blocking
// socket with one mutex around the OpenSSL object, so the two copy
// directions of a forwarded connection can share it.
#include "conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace plaxon::tailnet_helper {
namespace {

// Accepts TCP connections and gives plain and TLS sockets the same blocking read and write calls.
// TcpListener wraps each accepted descriptor in a PlainConn, or in a TlsConn when it holds a TLS
// context; TlsConn imitates blocking by retrying OpenSSL and polling in between. close() raises a
// flag and then shuts the socket down, so a woken call can report this text, which closed_error()
// recognises. Each object owns its descriptor until its destructor, so it must outlive the calls
// made on it.
constexpr std::string_view kClosed = "use of closed network connection";

// Asked once at construction, because the kernel no longer knows the peer after a disconnect; if
// it has already gone the result is "?". IPv6 addresses get brackets to set the port apart, as in
// [::1]:443.
std::string peer_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
}

class PlainConn final : public Conn {
 public:
  explicit PlainConn(int fd) : fd_(fd), peer_(peer_of(fd)) {}
  ~PlainConn() override { ::close(fd_); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      if (closed_) return fail(std::string(kClosed));
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      // recv() gives 0 both when the peer ends its stream and after our own shutdown. The flag
      // tells them apart: 0 for the peer's end, an error for a local close.
      if (n >= 0)
        return closed_ && n == 0 ? Result<std::size_t>(fail(std::string(kClosed))) : static_cast<std::size_t>(n);
      if (errno != EINTR) return fail_errno(errno);
    }
  }
  Status write_all(const char* data, std::size_t size) override {
    while (size > 0) {
      if (closed_) return fail(std::string(kClosed));
      // MSG_NOSIGNAL turns a write to a gone peer into an error; otherwise SIGPIPE would by
      // default end the process. A partial send loops: of 10 bytes with 4 taken, the next call
      // offers 6.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  // Ends just the sending side, so the peer sees end of stream while read() can go on.
  void shutdown_write() override { ::shutdown(fd_, SHUT_WR); }
  void close() override {
    // Set before the shutdown; otherwise a woken reader could take the 0 for the peer's end.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string remote_address() const override { return peer_; }

 private:
  int fd_;
  std::string peer_;
  std::atomic<bool> closed_{false};
};

// Takes the oldest entry off OpenSSL's per-thread error queue, so call it on the thread whose call
// failed.
std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

class TlsConn final : public Conn {
 public:
  // Takes over both fd and ssl. The socket must not block, or an SSL_read() waiting for data would
  // hold mutex_ and stall the writing direction.
  TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), peer_(peer_of(fd)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_, fd_);
    // Sets the server role without a handshake. The first SSL_read() or SSL_write() performs it,
    // so handshake errors surface there.
    SSL_set_accept_state(ssl_);
  }
  ~TlsConn() override {
    // SSL_set_fd() leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl_);
    ::close(fd_);
  }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      if (closed_) return fail(std::string(kClosed));
      int want = 0;
      {
        std::lock_guard lock(mutex_);
        const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        if (n > 0) return static_cast<std::size_t>(n);
        // Asked under the same lock, before the other direction can change the SSL object's state.
        want = SSL_get_error(ssl_, n);
      }
      if (want == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      // Peeking leaves a queued error in place for ssl_error_text() below.
      if (want == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::size_t{0};
      if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) return fail(ssl_error_text());
      // A read may need to write, for instance during the handshake, so the poll follows OpenSSL's
      // answer. The lock is free during the wait.
      wait(want == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    }
  }
  Status write_all(const char* data, std::size_t size) override {
    while (size > 0) {
      if (closed_) return fail(std::string(kClosed));
      int want = 0;
      {
        std::lock_guard lock(mutex_);
        // data and size move only after success, so a retry repeats the same arguments, as OpenSSL
        // requires.
        const int n = SSL_write(ssl_, data, static_cast<int>(size));
        if (n > 0) {
          data += n;
          size -= static_cast<std::size_t>(n);
          continue;
        }
        want = SSL_get_error(ssl_, n);
      }
      if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) return fail(ssl_error_text());
      wait(want == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    }
    return {};
  }
  void shutdown_write() override {
    // Sends the TLS closing alert without waiting for the peer's. The lock is needed because an
    // SSL object must not be used by two threads at once.
    std::lock_guard lock(mutex_);
    SSL_shutdown(ssl_);
  }
  void close() override {
    // Takes no lock, so closing never waits for a thread inside OpenSSL.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string remote_address() const override { return peer_; }

 private:
  // Short polls: the other direction may change what OpenSSL waits for.
  void wait(short events) {
    // The other direction may consume the bytes this one polls for. The 50 ms limit bounds that
    // delay, and the result is ignored because the caller retries anyway.
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, 50);
  }

  int fd_;
  SSL* ssl_;
  std::string peer_;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
};

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, SSL_CTX* tls) : fd_(fd), tls_(tls) {}
  ~TcpListener() override {
    ::close(fd_);
    // Drops just the listener's reference; each SSL object holds its own, so accepted connections
    // may outlive the listener.
    if (tls_) SSL_CTX_free(tls_);
  }

  Result<std::unique_ptr<Conn>> accept() override {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked before errno, because the shutdown wakes accept4() with an error that should read
      // as a close. A connection that arrived at that moment is dropped.
      if (closed_) {
        if (fd >= 0) ::close(fd);
        return fail(std::string(kClosed));
      }
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return fail_errno(errno);
      if (!tls_) return plain_conn(fd);
      SSL* ssl = SSL_new(tls_);
      if (!ssl) {
        ::close(fd);
        return fail(ssl_error_text());
      }
      // No handshake happens here, so a slow client does not hold up the next accept.
      return std::unique_ptr<Conn>(std::make_unique<TlsConn>(fd, ssl));
    }
  }
  void close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool closed() const override { return closed_; }

 private:
  int fd_;
  SSL_CTX* tls_;
  std::atomic<bool> closed_{false};
};

// Takes numeric IPv4 addresses only: "localhost" and "::1" are refused. The caller owns the
// returned descriptor.
Result<int> bind_tcp(const std::string& host, unsigned short port, unsigned short* bound_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("invalid listen address {}", host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  // Lets a restarted process bind the port while old connections are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::errno_error(err).context(fmt::format("listen tcp {}:{}", host, port)));
  }
  // With port 0 the kernel picks a free port, and this reads back which one. bound_port may be
  // null.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (bound_port) *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<Conn> plain_conn(int fd) { return std::make_unique<PlainConn>(fd); }

// Compares the whole text, so an error with added context no longer matches.
bool closed_error(const Error& error) { return error.to_string() == kClosed; }

Result<std::unique_ptr<Listener>> tcp_listen(const std::string& host, unsigned short port, unsigned short* bound_port) {
  PLAXON_TRY_ASSIGN(const int fd, bind_tcp(host, port, bound_port));
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(fd, nullptr));
}

Result<std::unique_ptr<Listener>> tls_listen(const std::string& host, unsigned short port, const std::string& cert_file,
                                             const std::string& key_file, unsigned short* bound_port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail(ssl_error_text());
  // The certificate comes first so that loading the key can check that the two match. Both load
  // before the bind, so bad files never open the port.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    auto text = ssl_error_text();
    SSL_CTX_free(ctx);
    return fail("loading the certificate: {}", text);
  }
  // Until TcpListener takes the context over, each failure path must free it by hand.
  auto fd = bind_tcp(host, port, bound_port);
  if (!fd) {
    SSL_CTX_free(ctx);
    return fail(std::move(fd.error()));
  }
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(*fd, ctx));
}

}  // namespace plaxon::tailnet_helper

// Tailnet connections and listeners as the helper sees them: a byte stream
// with a half-close, and an accept call that a close from another thread
// ends. Plain TCP and TLS (OpenSSL) implementations: conn.cpp.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace plaxon::tailnet_helper {

class Conn {
 public:
  virtual ~Conn() = default;
  /// Bytes read, 0 at the end of input; an error otherwise.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual Status write_all(const char* data, std::size_t size) = 0;
  virtual void shutdown_write() = 0;
  /// Ends both directions; a read or write blocked in another thread returns.
  virtual void close() = 0;
  /// "ip:port" of the peer.
  virtual std::string remote_address() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> accept() = 0;
  /// Safe from any thread; accept() then fails.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

/// A connected stream socket, taken over.
std::unique_ptr<Conn> plain_conn(int fd);
/// A TCP listener on `host`:`port` (0 picks one); `bound_port` gets the port.
Result<std::unique_ptr<Listener>> tcp_listen(const std::string& host, unsigned short port, unsigned short* bound_port);
/// The same, with every accepted connection wrapped in TLS using the PEM
/// certificate chain and key.
Result<std::unique_ptr<Listener>> tls_listen(const std::string& host, unsigned short port, const std::string& cert_file,
                                             const std::string& key_file, unsigned short* bound_port);
/// "the connection is already closed" (reads and writes after close()).
bool closed_error(const Error& error);

}  // namespace plaxon::tailnet_helper

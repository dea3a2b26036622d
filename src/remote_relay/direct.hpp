// A relay's client stream, open to writes from the daemon's own threads: a
// session's output for the relay's connection goes out as one binary
// message straight from the session's thread, instead of through the
// daemon's socket and the relay's thread. Only when nothing of the relay's
// is on its way to the client: no bytes read from the daemon socket and not
// yet sent, none left unread in it, no message (or the rest of one) being
// written. What the stream does not take of a message goes out first,
// before anything else of the relay's. The client's bytes take the short
// way in too: direct_input.hpp.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote_relay/direct_input.hpp"

namespace plaxon::remote_relay {

class DirectStream {
 public:
  /// Registered under `name`, the relay's daemon socket name, until it goes.
  DirectStream(std::string name, int daemon_fd);
  ~DirectStream();
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;

  /// The bytes of `parts` (`bytes` in all) as one message now: true when
  /// taken (a rest the stream did not take is then kept and sent first),
  /// false when they go the long way. `drained`: the caller wrote nothing
  /// to the daemon socket since the relay was last seen to have read all
  /// of it; else the socket is looked at, and `drained` set when it is.
  bool try_send(std::span<const iovec> parts, std::size_t bytes, bool& drained);

  /// The client's bytes for the connection that serves the daemon socket.
  const std::shared_ptr<DirectInput>& input() const { return input_; }

  /// Largest message that try_send takes.
  static constexpr std::size_t kMaxMessage = 65536;

  // The relay's side; called on its strand.
  /// Direct writes to `client_fd` from now on, until close(); `rest_left`
  /// is called (on any thread) when a rest waits to be sent.
  void open(int client_fd, std::function<void()> rest_left);
  void close();
  /// A read of the daemon socket: what recv gave (errno set when < 0).
  long read(std::span<char> into);
  /// What read gave was written to the client.
  void sent();

  enum class Start { write, flush_first, wait };
  /// A write of the relay's begins (`first` is its first byte, when it
  /// starts a frame): the rest to send before it is moved into `rest`
  /// (flush_first), or another write is still sending one (wait).
  Start begin_write(std::uint8_t first, std::vector<std::uint8_t>& rest);
  /// `whole`: the write took all it was given (or failed).
  void end_write(bool whole);
  /// Moves the rest into `rest` to send it now; false when there is none.
  bool begin_flush(std::vector<std::uint8_t>& rest);
  void end_flush();

 private:
  const std::string name_;
  const int daemon_fd_;
  const std::shared_ptr<DirectInput> input_ = std::make_shared<DirectInput>();
  std::mutex mutex_;
  int client_fd_ = -1;
  bool idle_ = true;       // the relay holds no bytes read from the daemon
  bool writing_ = false;   // a write of the relay's is on the stream
  bool flushing_ = false;  // a rest is being sent
  std::vector<std::uint8_t> rest_;
  std::function<void()> rest_left_;
};

/// The direct stream of the in-process relay at the other end of the Unix
/// socket `fd`; null for any other peer.
std::shared_ptr<DirectStream> direct_stream_of_peer(int fd);

/// The name a relay binds its daemon socket to when it runs on no lane.
std::string relay_socket_name();

/// Makes a stream known under its name (weakly).
void register_direct_stream(const std::string& name, const std::shared_ptr<DirectStream>& stream);

}  // namespace plaxon::remote_relay

// A relay's client bytes, handed to the daemon connection that serves its
// daemon socket without passing through that socket: the relay keeps them
// here and the connection's reader takes them, in the same process. Until
// the connection attaches, the relay writes to the socket as before; after
// that, what it wrote is read from the socket first, then what it kept. The
// relay stops reading its client while kRoom bytes or more are kept, as it
// did while the socket was full. Sibling: direct.hpp (the output side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace plaxon::remote_relay {

class DirectInput {
 public:
  /// Kept bytes from which the relay waits before reading its client on.
  static constexpr std::size_t kRoom = 256 * 1024;

  // The relay's side.
  enum class Put { kept, to_socket, gone };
  /// One message's bytes: kept for the connection, or (to_socket) to be
  /// written to the daemon socket by the caller, reported with wrote();
  /// gone once the connection has detached.
  Put put(std::span<const std::uint8_t> bytes);
  /// `n` more bytes of a to_socket write are in the socket; `last`: the
  /// write ended (or failed).
  void wrote(std::size_t n, bool last);
  /// kRoom bytes or more are kept; `room` (given at set-up) is then called,
  /// on the reader's thread, once fewer are.
  bool full();
  void when_room(std::function<void()> room);
  /// No more bytes: the connection reads the end after what is kept.
  void finish();

  // The connection's side.
  /// From now on the bytes come through here; `wake` is called (on any
  /// thread) when there is something new to look at.
  void attach(std::function<void()> wake);
  /// The relay's puts fail from now on; what is kept goes.
  void detach();
  enum class Next { socket, kept, end, wait };
  /// Where the reader's next bytes are: the socket (unread bytes of the
  /// relay's are there), kept ones (take() them), the end, or none yet
  /// (wait for `wake`).
  Next next();
  /// `n` bytes were read from the socket.
  void read_socket(std::size_t n);
  /// Moves kept bytes into `into`; how many.
  std::size_t take(std::span<std::uint8_t> into);

 private:
  std::mutex mutex_;
  bool attached_ = false;
  bool gone_ = false;
  bool finished_ = false;
  bool writing_ = false;       // a to_socket write is on its way
  std::uint64_t written_ = 0;  // bytes the relay put into the socket
  std::uint64_t read_ = 0;     // bytes the reader took out of it
  std::vector<std::uint8_t> kept_;
  std::size_t head_ = 0;  // kept_ before it is taken
  std::function<void()> wake_, room_;
};

}  // namespace plaxon::remote_relay

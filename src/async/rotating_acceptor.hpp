// A listening Unix socket that goes round the lanes. It is registered with
// one lane's reactor at a time: that lane's thread wakes for a connection,
// accepts it and serves it (its first read wakes no other thread), and the
// listener moves on to the next lane's reactor, so connections are spread
// over the lanes as pick_lane spreads them. Without lanes running it stays
// on its fallback executor. Out of descriptors, it gives up the one it keeps
// spare to take the waiting connection and have it refused, instead of
// leaving it to wait.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

namespace plaxon::async {

class RotatingAcceptor {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  struct Handlers {
    /// An accepted connection, called on the thread that runs its socket's
    /// executor (the lane that accepted it).
    std::function<void(Socket)> accepted;
    /// A failure that passes (out of descriptors or memory, an aborted
    /// connection); accepting resumes on the same lane after a pause.
    std::function<void(const boost::system::error_code&)> retrying;
    /// Accepting failed for good and has stopped.
    std::function<void(const boost::system::error_code&)> failed;
    /// A connection taken while no descriptor was free (through one kept
    /// spare for this), to be refused in words and closed before it
    /// returns; `fd` is owned and non-blocking. Unset: it is closed
    /// unanswered.
    std::function<void(int fd)> refused;
  };

  /// Accepts on `listening` (taken over, closed on failure) from now on.
  /// `spare` (taken over), when open, is the descriptor kept spare; without
  /// one it opens its own.
  static std::shared_ptr<RotatingAcceptor> start(int listening, boost::asio::any_io_executor fallback,
                                                 Handlers handlers, boost::system::error_code& ec, int spare = -1);

  /// Accepts on `listening` (taken over) instead and closes the old
  /// listener; a connection already taken from the old one is still passed
  /// on. On failure `listening` is closed and the old listener kept.
  boost::system::error_code replace(int listening);

  /// Closes the listener; a connection accepted from now on is closed
  /// unseen (a call of `accepted` already under way still runs).
  void stop();

  /// The listener's descriptor (the same on every lane).
  int native_handle() const;

  struct State;
  explicit RotatingAcceptor(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plaxon::async

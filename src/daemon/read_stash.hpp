// What one read from a connection brought past the frame being read, kept
// for the next frames: small frames then cost one read for all of them, and
// a short read leaves the socket drained (no extra read before waiting).
// Reads through the stash also keep the descriptors that came with the
// bytes and take the client bytes of an in-process relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/doorbell.hpp"
#include "daemon/writer.hpp"
#include "proc/fd.hpp"
#include "protocol/frame_codec.hpp"
#include "remote_relay/direct_input.hpp"

namespace plaxon::daemon {

/// A frame given up for load, for its refusal.
struct GivenUp {
  protocol::FrameKind kind = protocol::FrameKind::Control;
  std::size_t length = 0;  ///< of the payload its header announced
  /// How it stalled, for the sender ("stalled while others waited …").
  std::string stalled;
  /// An event's "ev", when it came first in what arrived.
  std::optional<std::string> event_tag;
};

struct ReadStash {
  static constexpr std::size_t kSize = 4096;
  /// Descriptors kept from what came with the bytes; more are closed.
  static constexpr std::size_t kMaxFds = 2;
  std::unique_ptr<std::uint8_t[]> bytes;  ///< taken at the first read
  std::size_t begin = 0, end = 0;
  /// What is still to come of a frame that was given up: the next read
  /// reads it and drops it before the next frame.
  std::size_t drop = 0;
  /// The frame given up last, set when a read fails for load.
  std::optional<GivenUp> given_up;
  /// What is still to come of a data frame above the gate's ungated size:
  /// the next reads pass it on in pieces, as it arrives.
  std::size_t data_left = 0;
  /// Descriptors that came with the bytes read (a Unix socket's
  /// SCM_RIGHTS), oldest first, for the request that said one rides with it.
  std::vector<proc::UniqueFd> fds;
  /// The client bytes of an in-process relay, which come through here
  /// rather than only through the socket; reads wait on `input_bell`.
  std::shared_ptr<remote_relay::DirectInput> input;
  std::shared_ptr<async::Doorbell> input_bell;

  /// The oldest descriptor kept; none when none came.
  proc::UniqueFd take_fd();
  /// Reads take the relay's bytes from `from` from now on.
  void take_input(std::shared_ptr<remote_relay::DirectInput> from, const boost::asio::any_io_executor& executor);
  /// The connection ends: the relay's bytes go nowhere, a waiting read ends.
  void end_input();
  /// Makes sure `bytes` is there.
  void ensure_buffer();
};

/// One read of what has arrived, as async_read_some does (the end of the
/// stream is asio::error::eof), from the relay's bytes or the socket,
/// keeping descriptors that came with it in `stash`. With `deadline`, a
/// read that finds nothing once it has passed ends with
/// asio::error::timed_out; what arrived before it is always taken first.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_some(
    Socket& socket, std::span<std::uint8_t> into, ReadStash& stash,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace plaxon::daemon

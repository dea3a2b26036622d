// The attach reader: the task that reads everything the daemon sends on an
// attach connection and puts it on the user's terminal (raw bytes copied
// through; snapshots and grid diffs drawn from a local grid), keeping the
// write-token flags and the staged scrollback count for the attach loop.
// The loop itself lives in attach.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "client/daemon_connect.hpp"

namespace plaxon::client {

namespace loop_event {
struct InputEnded {};
struct WindowChanged {};
struct Signalled {
  int signal = 0;
};
/// The reader asks for the terminal size to be sent again.
struct SendSize {};
/// The input pump met the detach key (the bytes before it were sent).
struct DetachKey {};
/// The reader ended; the session's exit status when it reported one.
struct ReaderEnded {
  std::optional<std::int32_t> status;
};
}  // namespace loop_event
using LoopEvent = std::variant<loop_event::InputEnded, loop_event::WindowChanged,
                               loop_event::Signalled, loop_event::SendSize, loop_event::ReaderEnded,
                               loop_event::DetachKey>;
using LoopChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEvent)>;

/// What the reader shares with the attach loop.
struct AttachShared {
  std::optional<std::string> client_id;  ///< this connection's id from hello_ok
  bool grid_mode = false;                ///< "grid_diff" was granted
  int out_fd = 1;
  std::atomic<bool> is_writer{false};
  std::atomic<bool> claim_pending{false};
  std::atomic<std::uint64_t> staged_history{0};
  std::atomic<int> alt_screen{0};  ///< AltScreenTracker::mode of what was written
};

/// Reads frames until the stream ends or fails, the session exits or the
/// output fails; then posts ReaderEnded on `events`. Never writes to the
/// connection.
boost::asio::awaitable<void> attach_reader(DaemonStream& stream, AttachShared& shared, LoopChannel& events);

}  // namespace plaxon::client

// What an attached client types, by either road: the data frames read from
// its socket, or the keys the daemon reads from its terminal. Both pass the
// bytes to the program the moment they are read, so nothing read is ever
// left behind (not when the client goes, nor when no further key comes),
// and both stop reading their source the same way while the program's
// input backlog is full. One per attachment, on the connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/outbound.hpp"
#include "session/handle.hpp"
#include "session/mailbox.hpp"

namespace plaxon::pty {
class InputRoom;
}

namespace plaxon::daemon {

/// The busy error for input while the session is carried to a new daemon.
inline constexpr std::string_view kHandedOff = "this session is being handed to a new daemon; reattach to keep typing";

class TypedInput {
 public:
  /// `room` null for an observer (nothing it sends is held back).
  TypedInput(boost::asio::any_io_executor executor, session::SessionHandle session, std::string client_id,
             std::shared_ptr<pty::InputRoom> room, OutboundSender errors, bool writer);

  /// Passes the bytes on. With `claim` (keys read here, where no client
  /// asks for the token), the write token is asked for first unless this
  /// attachment holds it or has asked since it last changed or an error
  /// came back.
  void pass(std::vector<std::uint8_t> bytes, bool claim);
  /// Follows the write token from what passes to the client.
  void follow(const session::SessionOutput& item);
  const std::string& session_id() const { return session_.id; }
  /// The session let go of its terminal for a handoff.
  bool carried_away() const;
  /// Counts one input event of the client; its number, from 1.
  std::uint64_t count_event() { return ++events_; }

  /// Returns once the source may be read again: at once while the backlog
  /// is below the hold or fewer than `ahead` bytes were passed since it got
  /// there; else once it is below the resume mark, or `gone` holds (looked
  /// at now and then, and at once when the socket `hang_up` has its peer
  /// hang up).
  boost::asio::awaitable<void> room_to_read(std::size_t ahead, std::function<bool()> gone, int hang_up = -1);
  /// room_to_read(`ahead`) would wait now.
  bool held_back(std::size_t ahead) const;

 private:
  boost::asio::any_io_executor executor_;
  session::SessionHandle session_;
  std::string me_;
  std::shared_ptr<pty::InputRoom> room_;
  OutboundSender errors_;
  bool writer_ = false;
  bool claim_pending_ = false;
  std::size_t past_hold_ = 0;  ///< bytes passed while the backlog was at the hold
  std::uint64_t passed_ = 0;   ///< bytes passed in all, so a refusal names its own
  std::uint64_t events_ = 0;
};

/// The busy error for input a session carried to a new daemon did not
/// take: `count` bytes of the attachment's input after its first `after`.
std::string refused_input_message(std::uint64_t after, std::uint64_t count);
/// The same for the attachment's input event number `n` (from 1).
std::string refused_event_message(std::uint64_t n);
/// The busy error for the attachment's input event number `n` (from 1),
/// of `length` bytes, that the gate gave up: it `stalled` as the words say.
std::string given_up_event_message(std::uint64_t n, std::string_view stalled, std::uint64_t length);

}  // namespace plaxon::daemon

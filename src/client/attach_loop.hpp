// The attach loops, one poll each on this thread: the interactive loop over
// the signals, the connection and the keyboard (a key read is written to
// the socket, and what the socket brings to the terminal, on the same
// turn), and the observer's over the signals and the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/attach_link.hpp"
#include "client/attach_signals.hpp"

namespace plaxon::client {

/// How a loop ended.
struct LoopEnd {
  enum Kind { Quiet, Detached, ReaderEnded } kind = Quiet;
  int signal = 0;  ///< a terminating signal, else 0
  std::optional<std::int32_t> status;
  bool fell_behind = false;
  bool handed_off = false;
  bool lost = false;       ///< handed off, and no daemon holds the session now
  bool key_alone = false;  ///< the detach key came alone, after a quiet keyboard
  /// Keys were read here a moment before the end: a paste may go on.
  bool keys_flowing = false;
  /// The frame from the daemon that ended it could not be read or drawn: why.
  std::optional<std::string> refused = std::nullopt;
};

/// Until the detach key, a terminating signal, the end of the keyboard's
/// input, or the end of what the daemon sends.
LoopEnd interactive_loop(const std::shared_ptr<Attachment>& a, const SignalPipe& signals);

/// Until a signal other than SIGWINCH, or the end of what the daemon sends.
LoopEnd observe_loop(const std::shared_ptr<Attachment>& a, const SignalPipe& signals);

/// The bytes as data frames (at most 64 KiB each), after a writer claim
/// when this attachment does not hold the write token and has not asked.
Status send_input(const std::shared_ptr<Attachment>& a, std::string_view bytes);

/// Sends the "tty" request with the keyboard's descriptor; the daemon then
/// reads the keys and writes the output itself. Refused (an error reply),
/// the keys are read here again.
void hand_terminal(const std::shared_ptr<Attachment>& a);

}  // namespace plaxon::client

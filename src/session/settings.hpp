// The daemon's settings: the timings that tests shorten through the
// environment. Read once at start-up and carried in the daemon's context
// (SessionServices::settings); nothing else reads these variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "paths/environment.hpp"

namespace plaxon::session {

struct Settings {
  /// How often the serve loop checks that the socket is still its own.
  std::chrono::seconds socket_watch{30};
  /// How long a peer may take nothing (a client none of its output, a
  /// program none of its input) before it is given up on.
  std::chrono::seconds stalled_client{60};
  /// A WebSocket send that has not completed by then drops the client.
  std::chrono::seconds wss_send_stall{30};
  /// How long a hung-up session's programs have to end before SIGKILL.
  std::chrono::milliseconds hangup_grace{2000};
  /// Every how many grid diffs the model sends a whole grid instead.
  std::uint32_t keyframe_every = 256;
  /// While others wait to be read, a large request that holds room of the
  /// decode gate and brings less than 1 KiB in such a period has stalled:
  /// it is refused (busy, retryable) and the rest of it is dropped.
  std::chrono::milliseconds decode_give_up{400};
  /// A start with --handoff that has not taken the sessions over by then
  /// gives them back: shorter than the 15 s the asking client waits.
  std::chrono::seconds start_deadline{10};

  /// The defaults, each replaced by its variable when that holds a setting
  /// (`setting_number`): PLAXOND_SOCKET_WATCH_SECONDS,
  /// PLAXOND_STALLED_CLIENT_SECONDS, PLAXOND_WSS_SEND_STALL_SECONDS,
  /// PLAXOND_HANGUP_GRACE_MS (at most the default), PLAXOND_KEYFRAME_EVERY,
  /// PLAXOND_DECODE_GIVE_UP_MS, PLAXOND_START_DEADLINE_SECONDS (at most
  /// the default).
  static Settings from_environment(const paths::Environment& env);
};

/// A whole decimal number from 1 to `most`, with an optional "+"; none for
/// anything else.
std::optional<std::uint32_t> setting_number(std::string_view text, std::uint32_t most = UINT32_MAX);

}  // namespace plaxon::session

// Reading one frame from a connection as protocol::read_frame does, within
// the daemon's decode gate. A frame above DecodeGate::kUngatedFrame holds
// room for what has arrived of it while it is read, and its value bytes
// while it is decoded, on a thread of its own (the connections sharing the
// reader's thread are not held up meanwhile). One that stalls while it
// holds room and others wait for room is given up: it holds nothing more,
// the rest of it is read and dropped, and its sender may send it again.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/decode_gate.hpp"
#include "daemon/read_stash.hpp"
#include "daemon/writer.hpp"
#include "protocol/frame.hpp"

namespace plaxon::daemon {

/// The next frame; none when the stream ended at a frame boundary. JSON
/// values are decoded within DecodeGate::value_bytes(); a request past
/// that reads as UnknownOp with its reason. With a stash, reads up to its
/// size at once and keep what follows the frame there (every read of the
/// connection must then use it); payloads larger than the stash are read
/// straight into the frame. A frame given up for load fails so that
/// given_up_for_load() holds, and the next read drops its rest first;
/// without a stash its rest cannot be told from the next frame, and the
/// failure is a plain one.
boost::asio::awaitable<Result<std::optional<protocol::Frame>>> read_gated_frame(Socket& socket,
                                                                                const std::shared_ptr<DecodeGate>& gate,
                                                                                ReadStash* stash = nullptr);

/// Whether a read failed only because its frame was given up for load:
/// the connection can answer it and read on. The error's message() says
/// why, for the sender of a request; the stash's `given_up` tells what the
/// frame was.
bool given_up_for_load(const Error& error);

/// The "ev" of an event whose JSON begins with it, as writers put it; none
/// when it does not, or not within `json` (what came of it).
std::optional<std::string> leading_event_tag(std::span<const std::uint8_t> json);

}  // namespace plaxon::daemon

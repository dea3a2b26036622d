// Frames over blocking file descriptors, for simple clients, probes and
// tests. The same rules as the Asio versions in frame_io.hpp: reads never
// go past the frame being read, one writer per descriptor at a time.
// Writes to a socket never raise SIGPIPE; a closed peer is an EPIPE error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::protocol {

/// The next frame with its header checked; none when the stream ended at a
/// frame boundary or inside a header.
Result<std::optional<RawFrame>> read_raw_frame_fd(int fd);

/// The next decoded frame; none when the stream ended at a frame boundary
/// or inside a header.
Result<std::optional<Frame>> read_frame_fd(int fd);

/// Writes one frame; above kMaxFramePayload nothing is written.
Status write_frame_fd(int fd, FrameKind kind, std::span<const std::uint8_t> payload);

/// Writes `message` as a "C" frame of compact JSON.
Status write_control_frame_fd(int fd, const Control& message);

}  // namespace plaxon::protocol

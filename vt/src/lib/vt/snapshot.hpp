// Native snapshots: our own versioned binary encoding of a whole terminal
// (screens, scrollback, cursor, saved cursor, modes, pen, scroll region,
// title, default colours, limits). decode(encode(t)) re-encodes to the same
// bytes. Every count read is checked against the bytes that remain, so a
// damaged or hostile snapshot fails cleanly.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt::snapshot {

inline constexpr std::uint8_t kVersion = 1;
/// Largest screen a snapshot may describe (rows x cols cells).
inline constexpr std::uint64_t kMaxCells = 1u << 22;

/// Rebuilds a terminal from a native snapshot (restore_terminal). Errors
/// read "snapshot::Decoder::decode failed: {reason}".
Result<Terminal> decode(std::string_view bytes);

}  // namespace plaxon::vt::snapshot

// The blocking side of the stall probe: counting the lines of an agent's
// transcript and assembling a probe result. The transcript path comes from a
// client's hook report, so only a regular file is read (never a FIFO, a
// device or a symbolic link), and only up to a byte cap. Run on a blocking
// worker, never on the session task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "session/status/stall.hpp"

namespace plaxon::session::status {

/// Most bytes one count reads.
inline constexpr std::uint64_t kTranscriptReadCap = 64ull << 20;

struct TranscriptCount {
  std::uint64_t lines = 0;
  std::uint64_t size = 0;  ///< the file's size when opened
  bool operator==(const TranscriptCount&) const = default;
};

/// Counts the lines of the regular file at `path` (a last line without a
/// line feed counts). With the count of an earlier read of the same file, an
/// unchanged size reuses it without reading; any other size is counted
/// afresh. At most `cap` bytes are read; an open that fails, or a file that
/// is not regular, is an error.
Result<TranscriptCount> count_transcript_lines(const std::string& path, const std::optional<TranscriptCount>& earlier,
                                               std::uint64_t cap = kTranscriptReadCap);

/// Digest of a directory's git state (the head's rev-parse and the status
/// output); supplied by the caller, since running git is not this module's.
using GitDigest = std::function<std::string(const std::string& directory)>;

/// The stall probe: the directory's git digest and the transcript's line
/// count and size (0 and 0 when it cannot be read).
StallProbeResult run_stall_probe(const StallProbeRequest& request, const GitDigest& git_digest);

}  // namespace plaxon::session::status

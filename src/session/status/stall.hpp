// The stall rule: a session that has been "working" for a whole window
// without enough output, git change or transcript growth gets one "stalled"
// event per window. The status timer calls stall_check every 2 seconds; a
// probe it asks for runs on a blocking worker (run_stall_probe,
// transcript.hpp) and its result comes back to on_stall_probe_result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "paths/environment.hpp"
#include "protocol/event.hpp"
#include "session/status/state.hpp"

namespace plaxon::session::status {

inline constexpr std::string_view kStallWindowVar = "PLAXOND_STALL_WINDOW_SECONDS";
inline constexpr std::string_view kStallTranscriptLinesVar = "PLAXOND_STALL_TRANSCRIPT_LINES";
inline constexpr std::string_view kStallStreamRateVar = "PLAXOND_STALL_STREAM_BYTES_PER_SECOND";

struct StallSettings {
  std::chrono::duration<double> window{1200.0};
  double stream_bytes_per_second = 4096.0;
  std::uint64_t transcript_lines = 5;
};

/// The settings from the environment, read afresh on each call. A missing,
/// unparsable, non-positive or unrepresentable value gives its default.
StallSettings stall_settings(const paths::Environment& env = paths::Environment::current());

/// What a stall probe is to inspect.
struct StallProbeRequest {
  std::uint64_t generation = 0;
  std::string directory;
  std::optional<std::string> transcript_path;
  std::optional<StallSample> baseline;
};

struct StallProbeResult {
  std::uint64_t generation = 0;
  StallSample sample;
};

/// Where a first probe looks: the child's working directory when known, else
/// the workstream's project, else the session's working directory.
std::string probe_directory(const std::optional<std::string>& child_cwd, const std::optional<std::string>& project,
                            const std::string& cwd);

/// The stall check of one status-timer tick. Returns the probe to start on a
/// blocking worker, if any; the tracker then counts it as in flight.
std::optional<StallProbeRequest> stall_check(StatusState& state, TimePoint now, const StallSettings& settings,
                                             const std::string& directory,
                                             const std::optional<std::string>& transcript_path);

/// A probe's result. Dropped unless it belongs to the running tracker; the
/// first result becomes the baseline; growth resets the window; otherwise
/// the first result without growth in a window yields "stalled".
std::optional<protocol::event::Stalled> on_stall_probe_result(StatusState& state, const StallProbeResult& result,
                                                              TimePoint now, const StallSettings& settings,
                                                              std::string_view session_id);

}  // namespace plaxon::session::status

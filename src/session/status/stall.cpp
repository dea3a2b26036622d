/*
 * Detects a session that is working but makes no visible progress. stall_check, called repeatedly,
 * decides when a probe is due and returns a request; the probe's outcome comes back through
 * on_stall_probe_result. The first sample becomes the baseline, and later ones are compared with
 * it once a window has passed with little output. The tracker in the state links the two:
 * probe_in_flight allows one probe at a time, and the generation ties a result to its tracker.
 */
#include "session/status/stall.hpp"

#include <algorithm>
#include <cmath>

#include "session_env/session_env.hpp"

namespace plaxon::session::status {
namespace {

using Seconds = std::chrono::duration<double>;

double positive_setting(const paths::Environment& env, std::string_view name, double fallback) {
  return session_env::env_positive_f64(name, fallback, env);
}

// Clearing the alerted flag lets a later window raise an alert again. working_since is kept, so
// the reported working time spans windows.
void reset_window(StallTracker& tracker, TimePoint now, std::optional<StallSample> baseline) {
  tracker.window_start = now;
  tracker.streamed_bytes = 0;
  tracker.baseline = std::move(baseline);
  tracker.alerted = false;
}

StallProbeRequest start_probe(StallTracker& tracker, TimePoint now, const std::string& directory,
                              const std::optional<std::string>& transcript_path) {
  tracker.probe_in_flight = true;
  tracker.last_probe = now;
  StallProbeRequest request;
  request.generation = tracker.generation;
  // Probes the place the baseline came from, even if the session's directory has changed since, so
  // that the two samples are comparable. The current transcript path fills in when the baseline
  // had none.
  if (tracker.baseline) {
    request.directory = tracker.baseline->directory;
    request.transcript_path = tracker.baseline->transcript_path ? tracker.baseline->transcript_path : transcript_path;
    request.baseline = tracker.baseline;
  } else {
    request.directory = directory;
    request.transcript_path = transcript_path;
  }
  return request;
}

}  // namespace

StallSettings stall_settings(const paths::Environment& env) {
  StallSettings settings;
  const double window = positive_setting(env, kStallWindowVar, 1200.0);
  // A window no duration can hold (2^64 seconds or more) is unusable.
  if (window < 18446744073709551616.0) settings.window = Seconds(window);
  settings.stream_bytes_per_second = positive_setting(env, kStallStreamRateVar, 4096.0);
  const double lines = positive_setting(env, kStallTranscriptLinesVar, 5.0);
  // The bound is tested first because casting a double of 2^64 or more to uint64_t is undefined.
  // Fractions are cut, so 5.9 means 5 lines.
  settings.transcript_lines =
      lines >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::trunc(lines));
  return settings;
}

std::string probe_directory(const std::optional<std::string>& child_cwd, const std::optional<std::string>& project,
                            const std::string& cwd) {
  if (child_cwd) return *child_cwd;
  if (project) return *project;
  return cwd;
}

std::optional<StallProbeRequest> stall_check(StatusState& state, TimePoint now, const StallSettings& settings,
                                             const std::string& directory,
                                             const std::optional<std::string>& transcript_path) {
  if (state.code != StatusCode::working) {
    stop_tracker(state);
    return std::nullopt;
  }
  if (!state.stall || state.stall->probe_in_flight) return std::nullopt;
  StallTracker& tracker = *state.stall;
  // The baseline is taken at once, without waiting for the window to pass.
  if (!tracker.baseline) return start_probe(tracker, now, directory, transcript_path);
  // One fortieth of the window, but at least 2 s: 1200 s gives 30 s, while 40 s would give 1 s and
  // is raised to 2 s.
  const Seconds spacing = std::max(settings.window / 40.0, Seconds(2.0));
  const Seconds elapsed = now - tracker.window_start;
  if (elapsed < settings.window) return std::nullopt;
  // A probe that finds no progress leaves the window running, so without this spacing the next
  // check would probe again immediately.
  if (tracker.last_probe && Seconds(now - *tracker.last_probe) < spacing) return std::nullopt;
  const double seconds = elapsed.count();
  // With 4096 bytes per second, a window of 1200 s needs 4,915,200 bytes to count as busy.
  if (seconds > 0 && static_cast<double>(tracker.streamed_bytes) >= settings.stream_bytes_per_second * seconds) {
    // Enough output: a new window; the next check takes a fresh baseline.
    reset_window(tracker, now, std::nullopt);
    return std::nullopt;
  }
  return start_probe(tracker, now, directory, transcript_path);
}

std::optional<protocol::event::Stalled> on_stall_probe_result(StatusState& state, const StallProbeResult& result,
                                                              TimePoint now, const StallSettings& settings,
                                                              std::string_view session_id) {
  // Drops a late result whose tracker has been stopped or replaced.
  if (!state.stall || state.stall->generation != result.generation) return std::nullopt;
  StallTracker& tracker = *state.stall;
  // Cleared before the returns below; left set, it would keep stall_check from ever probing for
  // this tracker again.
  tracker.probe_in_flight = false;
  if (!tracker.baseline) {
    tracker.baseline = result.sample;
    return std::nullopt;
  }
  const StallSample& baseline = *tracker.baseline;
  // The subtraction is unsigned, so a transcript that got shorter counts as no growth instead of a
  // huge number.
  const std::uint64_t grown = result.sample.transcript_lines > baseline.transcript_lines
                                  ? result.sample.transcript_lines - baseline.transcript_lines
                                  : 0;
  // With a limit of 5 lines, going from 100 to 105 is progress; going to 104 with the same digest
  // is a stall.
  if (result.sample.git_digest != baseline.git_digest || grown >= settings.transcript_lines) {
    reset_window(tracker, now, result.sample);
    return std::nullopt;
  }
  // Probes go on after an alert, but the event is not repeated until progress resets the window.
  if (tracker.alerted) return std::nullopt;
  tracker.alerted = true;
  const auto working = std::chrono::duration_cast<std::chrono::seconds>(now - tracker.working_since);
  protocol::event::Stalled event;
  event.session = std::string(session_id);
  event.working_seconds = working.count() > 0 ? static_cast<std::uint64_t>(working.count()) : 0;
  event.transcript_lines_grown = grown;
  return event;
}

}  // namespace plaxon::session::status

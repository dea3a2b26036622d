// The one hardened way the daemon runs git for reading someone's
// repository: no optional locks, no file-system monitor, no transports, no
// filter driver commands, no prompts, standard input on the null device,
// a time limit, and the child killed with the thread that started it.
// Output goes to sinks as it arrives, or is captured up to a cap (past the
// cap git is still drained, so it never blocks on a full pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::git_run {

using Sink = std::function<void(const char* data, std::size_t size)>;

/// Runs `argv` (argv[0] is the program) with `env`, handing its output and
/// error streams to the sinks; past `limit` its process group is killed.
/// Says how it ended: its exit status, "timed out", or "failed: <why>".
std::string run_streaming(const std::vector<std::string>& argv, const paths::Environment& env, const Sink& out,
                          const Sink& err, std::chrono::milliseconds limit);

/// "filter.<driver>" for every filter driver git's configuration of
/// `directory` defines; none when the names pass 1 MiB.
std::optional<std::vector<std::string>> filter_drivers(const std::string& directory, const paths::Environment& env);

/// The daemon's environment with GIT_OPTIONAL_LOCKS=0, no transport,
/// GIT_TERMINAL_PROMPT=0 and the commands of `drivers` emptied.
paths::Environment read_environment(const std::vector<std::string>& drivers);

struct Capture {
  /// Exit code; absent when a signal ended git or it timed out.
  std::optional<int> code;
  bool timed_out = false;
  std::string out;
  std::string err;
  /// More than the cap was printed on standard output (`out` holds the
  /// cap plus one byte).
  bool out_truncated = false;

  bool succeeded() const { return code && *code == 0; }
};

struct Limits {
  std::size_t max_out = 64u << 20;
  std::size_t max_err = 64u << 10;
  std::chrono::milliseconds time = std::chrono::seconds(60);
};

/// `git --no-optional-locks -c core.fsmonitor=false -C <root> <args>` in
/// the read environment of the repository's filter drivers. Fails only when
/// git could not be started (the cause is the system's).
Result<Capture> run_read(const std::string& root, const std::vector<std::string>& args, const Limits& limits = {});

}  // namespace plaxon::git_run

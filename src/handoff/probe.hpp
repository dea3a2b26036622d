// The handoff contract probe: a candidate daemon binary is run once with
// `handoff --probe` and must print exactly this build's probe line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::handoff {

/// This build's probe line, "plaxond-handoff {}" with the contract number.
std::string probe_line(int contract);

/// Runs `path handoff --probe` (absolute path; links resolved; a regular
/// file) with standard input and error on the null device, waits at most
/// `limit` for it to exit while draining its output, and compares the
/// trimmed output with `expected`. Returns the resolved path. Blocking:
/// callers run it on a worker thread. The child is always reaped.
/// The verdict on what a candidate that exited 0 printed: its first
/// kKeptProbeOutput bytes (`output`), and `more` when bytes other than
/// blanks came after them (it is then refused: it said more than any probe
/// line). Accepted when the trimmed output is `expected`; else why not,
/// naming `resolved` and quoting the answer. With `more`, a character the
/// cut went through is dropped rather than taken for invalid UTF-8.
inline constexpr std::size_t kKeptProbeOutput = 4096;
Status judge_probe_answer(std::string_view resolved, std::string_view output, bool more, std::string_view expected);

Result<std::string> probe_handoff_contract(std::string_view path, std::string_view expected,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace plaxon::handoff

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
Result<std::string> probe_handoff_contract(std::string_view path, std::string_view expected,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace plaxon::handoff

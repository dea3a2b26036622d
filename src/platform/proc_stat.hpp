// The one reader of /proc/<pid>/stat: the pid, the command name in
// parentheses (any bytes but NUL, ")", spaces and newlines included: the
// name runs to the last ")"), the state, then the numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plaxon::platform {

struct ProcStat {
  std::int32_t pid = 0;
  std::string comm;
  char state = 0;
  std::int32_t ppid = 0;
  std::int32_t pgrp = 0;
  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

/// The record of `text`: "<pid> (<comm>) <state> <ppid> <pgrp> …", fields
/// after the name parted by spaces (a newline may end it). None when a
/// field up to the group is missing or not a decimal of its type.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

/// /proc/<pid>/stat read and parsed; none when it cannot be read (the
/// process is gone) or does not parse.
std::optional<ProcStat> read_proc_stat(int pid);

}  // namespace plaxon::platform

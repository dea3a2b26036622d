// The one reader of /proc/<pid>/stat on the simulator side: the pid, the
// name in parentheses (any bytes but NUL, ")", spaces and newlines
// included: the name runs to the last ")"), the state and the numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace QZControlCore {

struct ProcStat {
  std::int64_t pid = 0;
  std::string name;
  char state = 0;
  /// The fields after the state as written (each a decimal, maybe
  /// negative): field 4 of proc(5), the parent's pid, first.
  std::vector<std::string> fields;

  /// Field `number` in proc(5)'s numbering (4: ppid … 22: starttime) as a
  /// number; none when the record has no such field or it does not fit.
  std::optional<std::uint64_t> unsignedField(std::size_t number) const;
  std::optional<std::int64_t> signedField(std::size_t number) const;

  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

/// The record of `text`, "<pid> (<name>) <state> <field 4> …" parted by
/// spaces (a newline may end it); none when the pid, the name, the state
/// or a field is malformed.
std::optional<ProcStat> parseProcStat(std::string_view text);

/// The record at `path` (/proc/<pid>/stat or /proc/<pid>/task/<tid>/stat);
/// none when it cannot be read or does not parse. `error`, when given, is
/// the reading's (ENOENT: no such process).
std::optional<ProcStat> readProcStat(const std::string& path, std::error_code* error = nullptr);
std::optional<ProcStat> readProcStat(std::int64_t pid);

}  // namespace QZControlCore

// Whole files of the simulator side: one reader and one staged writer. The
// writer puts the bytes in a temporary sibling (every write checked, then
// fsync), renames it over the file and fsyncs the directory, so a reader or
// a crash sees the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace QZControlCore {

/// The whole file; nothing when it cannot be opened or read, or holds more
/// than `most` bytes. `error`, when given, says why: ENOENT or ENOTDIR when
/// there is no such file, EFBIG when it is too large.
std::optional<std::string> readWholeFile(const std::string& path,
                                         std::size_t most = std::numeric_limits<std::size_t>::max(),
                                         std::error_code* error = nullptr);

struct StagedWrite {
  /// Of a new file, before the umask.
  mode_t mode = 0600;
  /// Also fsync the directory, so that the rename itself is on disk.
  bool syncDirectory = true;
};

/// Replaces `path` with `bytes` through a temporary sibling. Throws
/// std::system_error on failure and leaves no temporary behind.
void writeAtomically(const std::string& path, std::string_view bytes, StagedWrite how = {});

}  // namespace QZControlCore

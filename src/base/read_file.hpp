// Reading a whole file into memory: the one reader for state files, settings,
// manifests and /proc entries. "Missing" is a value (an empty optional),
// every other failure an error; writes live in paths/fsutil.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace plaxon {

struct ReadFileOptions {
  /// A file longer than this many bytes is refused.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  /// Whether a symbolic link at `path` itself is followed (inner
  /// components always are).
  bool follow_link = true;
};

/// The whole content of the regular file at `path`; none when nothing is
/// there (ENOENT). Never blocks on a FIFO. Errors (without context, the
/// caller adds it): the errno of the failed open or read (EISDIR for a
/// directory, ELOOP for a link not followed), "not a regular file" (no
/// code), "larger than N bytes" (EFBIG).
Result<std::optional<std::string>> read_file(const std::filesystem::path& path, const ReadFileOptions& options = {});

}  // namespace plaxon

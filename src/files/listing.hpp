// Directory listings and file reads, the blocking work behind "fs_list" and
// "fs_read". A listing pages through each requested directory (2000
// entries a page, sorted by name bytes) and marks what git would ignore; a
// read returns at most 1 MiB of one regular file inside a workspace root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::files {

inline constexpr std::size_t kListingPage = 2000;
inline constexpr std::uint64_t kMaxRead = 1'048'576;

/// One listing per requested path, in order; fails only for a bad root.
Result<std::vector<protocol::PathListing>> list_paths(std::string_view root, const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& after);

struct FileRange {
  std::string data;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t mtime = 0;
  bool truncated = false;
};

/// Reads [offset, offset + length) of the file at `path`, clamped to the
/// file and to kMaxRead. The canonical path must lie inside one of `roots`
/// (canonical workspace roots the client has opened): a read never reaches
/// outside them, also not through a symbolic link.
Result<FileRange> read_file_range(std::string_view path, std::optional<std::uint64_t> offset,
                                  std::optional<std::uint64_t> length, const std::vector<std::filesystem::path>& roots);

/// Seconds since 1970 of a modification time, 0 before 1970.
std::uint64_t unix_seconds(std::int64_t seconds);

}  // namespace plaxon::files

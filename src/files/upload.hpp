// Uploads into a workspace or a session's scratch directory: the daemon's
// open-upload table, and the three steps of an upload. "upload_open" checks
// the destination and creates a private dot file beside it; chunks ("U"
// frames) are appended at the running offset with a running SHA-256;
// "upload_commit" checks length and digest, syncs, sets the mode and renames
// the dot file onto the destination. A failed or aborted upload removes its
// dot file, so nothing half-written is left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::files {

namespace fs = std::filesystem;

struct UploadOpened {
  std::string upload_id;
  std::uint64_t offset = 0;
};

struct UploadCommitted {
  std::string path;
  std::uint64_t mtime = 0;
};

/// A failure of an upload step; `conflict` for a destination that changed.
struct UploadError {
  Error error;
  bool conflict = false;
};

/// Where a project upload goes: the canonical parent inside the root joined
/// with the file name. Fails for a root that is not valid, a dest with "."
/// or ".." components, without a name or parent, or outside the root.
Result<fs::path> project_upload_dest(std::string_view root, std::string_view dest);
/// Checks a "temp:" file name: not empty, ".", "..", no "/" and no NUL.
Status check_temp_name(std::string_view name);

class UploadTable {
 public:
  UploadTable();
  /// Removes the dot files of uploads still open.
  ~UploadTable();
  UploadTable(const UploadTable&) = delete;
  UploadTable& operator=(const UploadTable&) = delete;

  /// Opens (or resumes) an upload to `dest` (absolute, checked). Without a
  /// mode the new file takes the bits of the file it replaces; a symbolic
  /// link there lends those of the file it names only when that lies inside
  /// `root` (canonical), else the file gets 0644.
  Result<UploadOpened> open(const fs::path& dest, std::uint64_t size, std::string_view sha256,
                            std::optional<std::uint32_t> mode, bool temp, const fs::path& root = {});
  /// Appends a chunk; returns the bytes received after it.
  Result<std::uint64_t> chunk(std::string_view upload_id, std::uint64_t offset, std::string_view data);
  std::expected<UploadCommitted, UploadError> commit(std::string_view upload_id,
                                                     std::optional<std::uint64_t> if_unmodified_since);
  void abort(std::string_view upload_id);
  /// Ends every open upload and removes its dot file (daemon shutdown).
  void discard_all();

 private:
  struct Record;
  std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::unique_ptr<Record>, std::less<>> uploads_;
};

}  // namespace plaxon::files

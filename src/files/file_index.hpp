// FileIndex, the per-root list of a project's regular files that fuzzy
// matching searches, and the walk that fills it in small slices (at most
// 128 steps or about 5 ms each). A full job ("initial", "full_rescan")
// rebuilds the map from the root; an "incremental" job re-lists the dirty
// directories and visits only new subdirectories. The pump that runs the
// slices is fs_watch.cpp.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plaxon::files {

namespace fs = std::filesystem;

/// Orders paths component by component ("/a/b" before "/a-b").
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct FileIndex {
  explicit FileIndex(fs::path root) : root(std::move(root)) {}
  ~FileIndex();

  const fs::path root;
  std::mutex mutex;
  /// Directory (absolute) to the names of its regular files.
  std::map<std::string, std::vector<std::string>, PathOrder> dirs;
  std::uint64_t done = 0;
  std::uint64_t queued = 0;
  bool complete = false;
};

/// done / (done + queued), 1 when complete, 0 when both are 0; the caller
/// holds `index.mutex`.
float fs_coverage_locked(const FileIndex& index);

using IndexLog = std::function<void(std::string_view)>;

struct IndexJob {
  IndexJob(std::shared_ptr<FileIndex> index, std::string reason, std::vector<std::string> dirs, std::uint64_t coalesced,
           IndexLog log);
  IndexJob(IndexJob&&) = default;
  ~IndexJob();

  std::shared_ptr<FileIndex> index;
  std::string reason;
  bool full = false;
  std::deque<std::pair<std::string, bool>> queue;
  struct Current {
    std::string path;
    DIR* stream = nullptr;
    std::vector<std::string> names;
    bool descend = true;
  };
  std::unique_ptr<Current> current;
  std::uint64_t entries = 0;
  std::uint64_t coalesced = 0;
  std::chrono::steady_clock::time_point created;
  bool started = false;
  bool finished = false;
  IndexLog log;
};

/// Runs one slice of the job; true when the job has finished.
bool walk_index_slice(IndexJob& job);

/// Frees a large object on a thread of its own, so the caller never stalls.
void release_in_background(std::function<void()> release);

}  // namespace plaxon::files

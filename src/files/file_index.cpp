/*
 * Walks a project's directories into a shared map of directory to file names, in bounded slices so
 * one walk can't hold a thread for long. Each step of a slice either opens the next queued
 * directory or reads one entry of the open one; subdirectories found go to the back of the queue,
 * and a finished listing is moved into the map. The job's own state has no lock, so slices of one
 * job must not overlap. The index's mutex guards the map and the progress counters, and isn't held
 * while a directory is read.
 */
#include "files/file_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/thread_start.hpp"
#include "base/utf8.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace {

constexpr int kSliceSteps = 128;
constexpr auto kSliceTime = std::chrono::milliseconds(5);

// The byte after the root must be a slash: for root /a/b, /a/b/c is inside and /a/bc is not. A
// root of "/" already ends in its slash, so it needs its own test.
bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::string child(const std::string& dir, std::string_view name) {
  return dir == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", dir, name);
}

// Incremental jobs leave the counters of the last full walk alone.
void note_progress(IndexJob& job) {
  if (!job.full) return;
  std::lock_guard lock(job.index->mutex);
  job.index->done += 1;
  job.index->queued = job.queue.size();
}

void remove_tree(FileIndex& index, const std::string& dir) {
  std::lock_guard lock(index.mutex);
  // PathOrder keeps a directory and all below it adjacent, so erasing can stop at the first path
  // outside.
  auto it = index.dirs.lower_bound(dir);
  while (it != index.dirs.end() && inside(dir, it->first)) it = index.dirs.erase(it);
}

void log_job(const IndexJob& job, std::string_view outcome) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.created);
  job.log(fmt::format("plaxond: index root={} reason={} outcome={} entries={} elapsed_ms={} coalesced={}",
                      job.index->root.string(), job.reason, outcome, job.entries, elapsed.count(), job.coalesced));
}

// Takes the next queued directory and opens it; one step.
void open_next(IndexJob& job) {
  auto [dir, descend] = std::move(job.queue.front());
  job.queue.pop_front();
  const std::string& root = job.index->root.native();
  const std::string name = fs::path(dir).filename().native();
  if (!inside(root, dir) || is_vcs_dir_name(name)) return;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    const int err = errno;
    // A directory that is gone or is now a file takes its whole subtree out of the map; after
    // other errors the old listing stays.
    if (err == ENOENT || err == ENOTDIR)
      remove_tree(*job.index, dir);
    else
      job.log(fmt::format("plaxond: index cannot list {}: {}", dir, os_error(err).to_string()));
    note_progress(job);
    return;
  }
  job.current = std::make_unique<IndexJob::Current>();
  job.current->path = std::move(dir);
  job.current->stream = stream;
  job.current->descend = descend;
}

// Reads one entry of the current directory, or ends it; one step.
void read_next(IndexJob& job) {
  auto& cur = *job.current;
  // readdir returns null both at the end and on failure; only errno, cleared first, tells them
  // apart.
  errno = 0;
  dirent* d = ::readdir(cur.stream);
  if (d == nullptr) {
    if (errno != 0) {
      job.entries += 1;
      job.log(fmt::format("plaxond: index cannot read entry in {}: {}", cur.path, os_error(errno).to_string()));
      return;
    }
    ::closedir(cur.stream);
    cur.stream = nullptr;
    {
      // The listing is replaced whole, so deleted files drop out and readers never see a half-read
      // directory.
      std::lock_guard lock(job.index->mutex);
      job.index->dirs[cur.path] = std::move(cur.names);
    }
    job.current.reset();
    note_progress(job);
    return;
  }
  std::string_view raw = d->d_name;
  if (raw == "." || raw == "..") return;
  job.entries += 1;
  unsigned char type = d->d_type;
  // Some file systems don't report the type. Links aren't followed here, so a link to a directory
  // can't lead the walk into a loop.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(::dirfd(cur.stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        job.log(fmt::format("plaxond: index cannot stat {}: {}", child(cur.path, raw), os_error(errno).to_string()));
      return;
    }
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
  }
  if (type == DT_REG) {
    cur.names.push_back(utf8::lossy(raw));
  } else if (type == DT_DIR && cur.descend && !is_vcs_dir_name(raw)) {
    std::string sub = child(cur.path, raw);
    if (job.full) {
      job.queue.emplace_back(std::move(sub), true);
    } else {
      bool known = false;
      {
        std::lock_guard lock(job.index->mutex);
        known = job.index->dirs.contains(sub);
      }
      // Queued without descending: if /p is dirty and /p/x is new, /p/x is listed but this job
      // doesn't queue /p/x/y.
      if (!known) job.queue.emplace_back(std::move(sub), false);
    }
  }
}

}  // namespace

// A slash sorts below every other byte. Plain byte order would put /a-b between /a and /a/b,
// splitting the subtree that remove_tree erases as one run.
bool PathOrder::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

FileIndex::~FileIndex() {
  if (dirs.size() > 1000) {
    // The shared pointer keeps the function object cheap to copy; the map itself is moved, not
    // copied.
    auto big = std::make_shared<decltype(dirs)>(std::move(dirs));
    release_in_background([big]() mutable { big.reset(); });
  }
}

// After a root with three subdirectories is listed, done is 1 and queued 3, giving 0.25. The value
// can fall as more directories are found.
float fs_coverage_locked(const FileIndex& index) {
  if (index.complete) return 1.0f;
  if (index.done + index.queued == 0) return 0.0f;
  return static_cast<float>(index.done) / static_cast<float>(index.done + index.queued);
}

void release_in_background(std::function<void()> release) {
  // No thread: the release runs here, when the function object is destroyed.
  [[maybe_unused]] const Status started = start_detached(std::move(release));
}

IndexJob::IndexJob(std::shared_ptr<FileIndex> index_, std::string reason_, std::vector<std::string> dirs,
                   std::uint64_t coalesced_, IndexLog log_)
    : index(std::move(index_)),
      reason(std::move(reason_)),
      coalesced(coalesced_),
      created(std::chrono::steady_clock::now()),
      log(std::move(log_)) {
  full = reason != "incremental";
  for (auto& dir : dirs) queue.emplace_back(std::move(dir), true);
}

IndexJob::~IndexJob() {
  if (!index) return;  // moved from
  if (!finished) log_job(*this, "cancelled");
  // Current holds a bare DIR*, so a job dropped in mid-directory must close it here.
  if (current && current->stream) ::closedir(current->stream);
}

bool walk_index_slice(IndexJob& job) {
  const auto start = std::chrono::steady_clock::now();
  if (!job.started) {
    job.started = true;
    if (job.full) {
      decltype(job.index->dirs) old;
      {
        std::lock_guard lock(job.index->mutex);
        // Swapping keeps the lock short; the old map is freed after it is released. The 1 in
        // queued stands for the root.
        old.swap(job.index->dirs);
        job.index->done = 0;
        job.index->queued = 1;
        job.index->complete = false;
      }
      if (!old.empty()) {
        auto big = std::make_shared<decltype(old)>(std::move(old));
        release_in_background([big]() mutable { big.reset(); });
      }
    }
  }
  // Time is checked between steps, so one slow directory call can overrun the limit.
  for (int steps = 0; steps < kSliceSteps && std::chrono::steady_clock::now() - start < kSliceTime; ++steps) {
    if (!job.current) {
      if (job.queue.empty()) {
        if (job.full) {
          std::lock_guard lock(job.index->mutex);
          job.index->complete = true;
        }
        log_job(job, "complete");
        job.finished = true;
        return true;
      }
      open_next(job);
    } else {
      read_next(job);
    }
  }
  return false;
}

}  // namespace plaxon::files

/*
 * Lists directories page by page and reads bounded ranges of files, both confined to workspace
 * roots. For a listing, list_paths validates the root once and list_one resolves each path, reads
 * and sorts the whole directory, cuts out one page and has mark_ignored flag just that page. A map
 * of IgnoreSets, one per repository, lives for the duration of the request, so several paths in
 * one repository share the loaded rules. read_file_range stands apart: it checks the canonical
 * path against the open roots and then works from the opened descriptor.
 */
#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "files/ignore_set.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace {

using protocol::DirEntry;
using protocol::EntryKind;
using protocol::PathListing;

// Closes the descriptor on every return path of the reader, including the error returns after
// open.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The target kind is given only for a file or directory inside the root. A dangling link, one
// leading outside or one to a device yields none, so nothing is revealed about what lies beyond
// the root.
std::optional<EntryKind> link_target_kind(const fs::path& root, const fs::path& entry) {
  auto canonical = canonical_path(entry);
  if (!canonical || !path_inside(root, *canonical)) return std::nullopt;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode))
    return is_vcs_dir_name(canonical->filename().native()) ? EntryKind::unloaded_dir : EntryKind::dir;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return std::nullopt;
}

Result<std::vector<DirEntry>> read_entries(const fs::path& root, const fs::path& dir, std::string_view p) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return fail(os_error(errno).context(fmt::format("listing {}", p)));
  std::vector<DirEntry> entries;
  const int dfd = ::dirfd(stream);
  while (dirent* d = ::readdir(stream)) {
    std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // An entry deleted between readdir and this call is left out; it does not fail the listing.
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry entry;
    entry.name = utf8::lossy(raw);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime = unix_seconds(st.st_mtim.tv_sec);
    if (S_ISDIR(st.st_mode)) {
      entry.kind = is_vcs_dir_name(raw) ? EntryKind::unloaded_dir : EntryKind::dir;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = EntryKind::symlink;
      char target[4096];
      // readlinkat does not terminate the text, so its length has to come from n.
      ssize_t n = ::readlinkat(dfd, d->d_name, target, sizeof target);
      if (n >= 0) entry.symlink_target = utf8::lossy(std::string_view(target, static_cast<std::size_t>(n)));
      entry.target_kind = link_target_kind(root, dir / std::string(raw));
    } else {
      // Sockets, fifos and devices land here as well; read_file_range refuses them by its
      // regular-file check.
      entry.kind = EntryKind::file;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(stream);
  // list_one finds its page by binary search with the same string comparison, so the two orders
  // must stay in step.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// stat accepts a directory as well as a file, so linked worktrees and submodules count as
// repositories.
bool has_dot_git(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / ".git").c_str(), &st) == 0;
}

// The climb may pass above the workspace root, so a workspace opened on a subdirectory still gets
// its repository's rules. It ends at "/", which is its own parent.
std::optional<fs::path> repository_root(fs::path dir) {
  for (;;) {
    if (has_dot_git(dir)) return dir;
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

void mark_ignored(std::vector<DirEntry>& entries, const fs::path& dir, std::map<fs::path, IgnoreSet>& cache) {
  auto repo = repository_root(dir);
  if (!repo) return;
  auto it = cache.find(*repo);
  if (it == cache.end()) it = cache.emplace(*repo, IgnoreSet::build(*repo)).first;
  IgnoreSet& set = it->second;
  bool parent_ignored = false;
  fs::path prefix = *repo;
  // Tests each directory from the repository root down to dir. For dir /r/a/b in /r these are /r/a
  // and /r/a/b; for /r itself the relative path is "." and nothing is tested.
  for (const auto& component : dir.lexically_relative(*repo)) {
    if (component == ".") break;
    prefix /= component;
    if (set.is_ignored(prefix, true)) {
      // Git cannot re-include a file below an ignored directory, so one ignored ancestor settles
      // all entries and their own rules are not consulted.
      parent_ignored = true;
      break;
    }
  }
  for (auto& entry : entries) {
    if (entry.name == ".git" && dir == *repo && !parent_ignored) {
      entry.ignored = false;
      continue;
    }
    if (parent_ignored) {
      entry.ignored = true;
      continue;
    }
    // A symbolic link to a directory is not a directory here, as in git, so a pattern like
    // "build/" does not match it.
    const bool is_dir = entry.kind == EntryKind::dir || entry.kind == EntryKind::unloaded_dir;
    entry.ignored = set.is_ignored(dir / entry.name, is_dir);
  }
}

Result<PathListing> list_one(const fs::path& root, const std::string& p, const std::optional<std::string>& after,
                             std::map<fs::path, IgnoreSet>& cache) {
  PLAXON_TRY_ASSIGN(fs::path dir, resolve_in_root(root, p));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("not a directory: {}", p);
  PLAXON_TRY_ASSIGN(std::vector<DirEntry> entries, read_entries(root, dir, p));
  std::size_t start = 0;
  if (after) {
    // upper_bound finds the first name greater than the cursor, so paging continues correctly even
    // if the entry named by the cursor has been deleted since.
    start =
        static_cast<std::size_t>(std::upper_bound(entries.begin(), entries.end(), *after,
                                                  [](const std::string& a, const DirEntry& e) { return a < e.name; }) -
                                 entries.begin());
  }
  // With 4500 entries the pages are 0 to 1999, 2000 to 3999 and 4000 to 4499. The first two set
  // next_after to their last name; the third leaves it unset, which tells the client to stop.
  const std::size_t end = std::min(start + kListingPage, entries.size());
  PathListing listing;
  listing.path = p;
  // Has to precede the assignment below, which moves this name out of entries.
  if (end < entries.size()) listing.next_after = entries[end - 1].name;
  listing.entries.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                         std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
  mark_ignored(listing.entries, dir, cache);
  return listing;
}

}  // namespace

std::uint64_t unix_seconds(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

Result<std::vector<PathListing>> list_paths(std::string_view root_text, const std::vector<std::string>& paths,
                                            const std::optional<std::string>& after) {
  PLAXON_TRY_ASSIGN(fs::path root, validate_workspace_root(root_text));
  std::map<fs::path, IgnoreSet> cache;
  std::vector<PathListing> out;
  out.reserve(paths.size());
  // A path that fails gets a listing holding only its error, so one bad path does not lose the
  // others. The cursor applies to each path alike.
  for (const auto& p : paths) {
    auto listing = list_one(root, p, after, cache);
    if (listing) {
      out.push_back(std::move(*listing));
    } else {
      PathListing failed;
      failed.path = p;
      failed.error = listing.error().to_string();
      out.push_back(std::move(failed));
    }
  }
  return out;
}

Result<FileRange> read_file_range(std::string_view path, std::optional<std::uint64_t> offset,
                                  std::optional<std::uint64_t> length, const std::vector<fs::path>& roots) {
  if (path.empty() || path.front() != '/') return fail("file path must be absolute: {}", path);
  auto canonical = canonical_path(fs::path(path));
  if (!canonical) return fail(std::move(canonical.error()).context(fmt::format("resolving {}", path)));
  // An empty list of roots refuses every read.
  if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& root) { return path_inside(root, *canonical); }))
    return fail("file is outside every open workspace root: {}", path);
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return fail(os_error(errno).context(fmt::format("inspecting {}", path)));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: {}", path);
  // Non-blocking and checked again once open: a fifo swapped in meanwhile
  // neither stalls the worker nor gets read.
  int fd = ::open(canonical->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_error(errno).context(fmt::format("opening {}", path)));
  FdCloser closer{fd};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno).context(fmt::format("inspecting {}", path)));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: {}", path);
  FileRange out;
  // Size and time come from the opened descriptor, not from the earlier stat by path, so they
  // describe the file being read.
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime = unix_seconds(st.st_mtim.tv_sec);
  // Clamping first keeps the subtraction below from wrapping. An offset at or past the end gives
  // an empty range, not an error.
  const std::uint64_t start = offset ? std::min(*offset, out.size) : 0;
  const std::uint64_t available = out.size - start;
  const std::uint64_t wanted = length ? std::min(*length, available) : available;
  const std::uint64_t n = std::min(wanted, kMaxRead);
  // Set only when the cap cut the range, not when the caller asked for less. For a 3,000,000 byte
  // file read from 1,500,000 without a length, wanted is 1,500,000, n is 1,048,576 and truncated
  // is true.
  out.truncated = wanted > kMaxRead;
  out.offset = start;
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0)
    return fail(os_error(errno).context(fmt::format("seeking {}", path)));
  out.data.assign(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data.data() + got, static_cast<std::size_t>(n) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(os_error(errno).context(fmt::format("reading {}", path)));
    // The file shrank after its size was taken. Failing here avoids returning the zero bytes that
    // pad the rest of the buffer.
    if (r == 0) return fail(Error("failed to fill whole buffer").context(fmt::format("reading {}", path)));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace plaxon::files

/*
 * Keeps a table of open uploads and carries each from a private dot file to its final name. open
 * creates the dot file beside the destination, or finds the matching upload already under way;
 * chunk appends to it and feeds the running digest; commit verifies the content and renames it
 * into place. The table's mutex covers open and chunk completely, while commit and abort take the
 * record out under the lock and do their file work after releasing it. A record that leaves the
 * table without being committed must have discard called on it, since its destructor only closes
 * descriptors.
 */
#include "files/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/fd_io.hpp"
#include "files/listing.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace {

// Reads errno when called, so no other system call may come between the failed one and this.
Error sys(std::string context) { return os_error(errno).context(std::move(context)); }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Used when an upload opens and again when it restarts from offset 0.
Digest fresh_digest() {
  Digest d(EVP_MD_CTX_new());
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

std::string hex_of(const Digest& d) {
  // Finalizing ends a context, so a copy is finalized and the running digest stays usable. Digits
  // come out in lower case (byte 10 gives "0a"), which is why open stores the expected digest in
  // lower case.
  Digest copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), d.get());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy.get(), out, &n);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Compares whole pieces between slashes: for "..", the path "a/../b" matches and "a..b/c" does
// not.
bool has_component(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  // With <= the empty piece after a trailing slash is looked at too; for "a/" the last round
  // starts at 2, the path's size, where substr is still valid.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

struct UploadTable::Record {
  std::string id;
  fs::path dest;
  fs::path root;  // a link at dest is followed only to a file inside it
  bool temp = false;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint32_t> mode;
  fs::path dot;
  int fd = -1;
  // The directory the dot file was made in: the dot file is renamed and
  // removed there, even when its path names another directory by now.
  int dir_fd = -1;
  // Equals both the dot file's length and the number of bytes hashed; chunk has to move all three
  // together.
  std::uint64_t offset = 0;
  Digest digest;

  ~Record() {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
  }
  void discard() {
    if (fd >= 0) ::close(fd);
    // Cleared so the destructor does not close the same number again, which might belong to
    // another file by then. dir_fd stays open because the unlinkat below needs it.
    fd = -1;
    if (dir_fd >= 0)
      ::unlinkat(dir_fd, dot.filename().c_str(), 0);
    else
      ::unlink(dot.c_str());
  }
  // Whether the directory at dest's parent is still the one the dot file is in.
  bool dir_unchanged() const {
    struct stat held {
    }, now{};
    // Device and inode together identify a directory, so a different one put at the same path is
    // noticed even though the path text is equal.
    return ::fstat(dir_fd, &held) == 0 && ::stat(dest.parent_path().c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
  }
  // The bits of the file that stands at dest now: a symbolic link's own bits
  // are never taken, only those of the regular file it names inside the root.
  std::optional<mode_t> current_mode(const struct stat& at_dest) const {
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    if (S_ISREG(at_dest.st_mode)) return at_dest.st_mode & 07777;
    if (!S_ISLNK(at_dest.st_mode) || root.empty()) return std::nullopt;
    auto target = canonical_path(dest);
    struct stat st {};
    if (!target || !path_inside(root, *target) || ::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    return st.st_mode & 07777;
  }
};

Result<fs::path> project_upload_dest(std::string_view root_text, std::string_view dest) {
  PLAXON_TRY_ASSIGN(fs::path root, validate_workspace_root(root_text));
  PLAXON_TRY(check_no_zero_byte(dest));
  if (has_component(dest, "..")) return fail("upload dest escapes the workspace root: {}", dest);
  if (has_component(dest, ".")) return fail("upload dest has a \".\" component: {}", dest);
  // An absolute dest is taken as it stands and has to pass the inside check below; a relative one
  // is joined to the root, so "a/b.txt" under /w becomes /w/a/b.txt.
  fs::path target = !dest.empty() && dest.front() == '/' ? fs::path(dest) : root / fs::path(dest);
  fs::path name = target.filename();
  if (name.empty() || dest.ends_with('/')) return fail("upload dest needs a file name: {}", dest);
  fs::path parent = target.parent_path();
  if (parent.empty()) return fail("upload dest needs a parent directory: {}", dest);
  // Only the parent is resolved. A link in it that leads out of the root is caught by the check
  // that follows, while a link at the file name itself stays unresolved, and commit's rename
  // replaces that link and not its target.
  auto canonical = canonical_path(parent);
  if (!canonical)
    return fail(std::move(canonical.error()).context(fmt::format("resolving upload dest parent for {}", dest)));
  if (!path_inside(root, *canonical)) return fail("upload dest escapes the workspace root: {}", dest);
  return *canonical / name;
}

Status check_temp_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail("invalid temp: file name: {}", name);
  return {};
}

UploadTable::UploadTable() = default;

UploadTable::~UploadTable() { discard_all(); }

void UploadTable::discard_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, record] : uploads_) record->discard();
  uploads_.clear();
}

Result<UploadOpened> UploadTable::open(const fs::path& dest, std::uint64_t size, std::string_view sha256,
                                       std::optional<std::uint32_t> mode, bool temp, const fs::path& root) {
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return fail("sha256 must be 64 hex characters");
  std::string digest(sha256);
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Held to the end, so two opens for one destination cannot both find it free and create two
  // records.
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : uploads_) {
    if (record->dest != dest) continue;
    // Resuming needs the same size and digest. The caller gets the existing id and the offset to
    // go on from, for instance 300 of 1000 bytes; the mode, temp and root given at the first open
    // stay in force.
    if (record->size == size && record->sha256 == digest) return UploadOpened{id, record->offset};
    return fail("another upload is already open for {} with different content", dest.string());
  }
  auto record = std::make_unique<Record>();
  // The first upload is u_1, so a dest named report.txt gets the dot file .report.txt.u_1.part.
  record->id = fmt::format("u_{}", ++counter_);
  const std::string base = dest.has_filename() ? dest.filename().string() : std::string("upload");
  record->dot = dest.parent_path() / fmt::format(".{}.{}.part", base, record->id);
  record->dir_fd = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (record->dir_fd < 0) return fail(sys(fmt::format("opening {}", dest.parent_path().string())));
  const std::string dot_name = record->dot.filename().string();
  // Exclusive and without following a link: the dot file is always a new
  // private file of our own.
  int fd = ::openat(record->dir_fd, dot_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // counter_ starts at 0 in each table, so a file left from before can already bear this name. It
  // is removed and creation tried once more, still exclusively.
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(record->dir_fd, dot_name.c_str(), 0);
    fd = ::openat(record->dir_fd, dot_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return fail(sys(fmt::format("creating upload dotfile {}", record->dot.string())));
  record->fd = fd;
  record->dest = dest;
  record->root = root;
  record->temp = temp;
  record->size = size;
  record->sha256 = std::move(digest);
  record->mode = mode;
  record->digest = fresh_digest();
  // Copies the id before record is moved into the map.
  UploadOpened opened{record->id, 0};
  uploads_.emplace(record->id, std::move(record));
  return opened;
}

Result<std::uint64_t> UploadTable::chunk(std::string_view upload_id, std::uint64_t offset, std::string_view data) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return fail("no such upload: {}", upload_id);
  Record& r = *it->second;
  // A chunk at offset 0 restarts an upload that already has data. Truncating does not move the
  // file position, so without the lseek the next write would leave a gap of zeros at the front.
  if (offset == 0 && r.offset > 0) {
    int rc;
    do rc = ::ftruncate(r.fd, 0);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(sys("truncating upload dotfile"));
    if (::lseek(r.fd, 0, SEEK_SET) < 0) return fail(sys("rewinding upload dotfile"));
    r.offset = 0;
    r.digest = fresh_digest();
  }
  // Chunks must follow on exactly: with 300 bytes received, one at 200 or 400 is refused and the
  // record stays as it was.
  if (offset != r.offset) return fail("upload {} expected offset {}, got {}", upload_id, r.offset, offset);
  if (offset + data.size() > r.size) return fail("upload {} overruns its declared size of {} bytes", upload_id, r.size);
  if (auto wrote = write_all(r.fd, data); !wrote) {
    // Nothing of the record changes: the file goes back to its length.
    if (::ftruncate(r.fd, static_cast<off_t>(r.offset)) == 0) ::lseek(r.fd, static_cast<off_t>(r.offset), SEEK_SET);
    // The code comes from the write's own error because the two calls above may have changed
    // errno.
    return fail(os_error(wrote.error().code().value()).context("writing upload chunk"));
  }
  // Hashed only after the whole chunk is written, so a failed write leaves the digest matching the
  // restored file.
  EVP_DigestUpdate(r.digest.get(), data.data(), data.size());
  r.offset += data.size();
  return r.offset;
}

std::expected<UploadCommitted, UploadError> UploadTable::commit(std::string_view upload_id,
                                                                std::optional<std::uint64_t> if_unmodified_since) {
  // Taken out of the table first, so a slow sync does not hold up other uploads and no chunk can
  // arrive any more. A commit that fails ends the upload; it has to be opened again.
  std::unique_ptr<Record> record;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) return std::unexpected(UploadError{Error(fmt::format("no such upload: {}", upload_id))});
    record = std::move(it->second);
    uploads_.erase(it);
  }
  Record& r = *record;
  // The error argument is built before discard runs, so sys still sees the errno of the call that
  // failed.
  auto failed = [&](Error e, bool conflict = false) {
    r.discard();
    return std::unexpected(UploadError{std::move(e), conflict});
  };
  if (r.offset != r.size) return failed(Error(fmt::format("upload has {} of {} declared bytes", r.offset, r.size)));
  const std::string got = hex_of(r.digest);
  if (got != r.sha256) return failed(Error(fmt::format("sha256 mismatch: expected {}, got {}", r.sha256, got)));
  // Puts the content on disk before the destination name can point to it.
  if (::fsync(r.fd) != 0) return failed(sys("syncing upload"));
  struct stat st {};
  // lstat looks at a link itself, so the conflict check below uses the link's own time.
  const bool exists = ::lstat(r.dest.c_str(), &st) == 0;
  if (if_unmodified_since) {
    if (!exists) return failed(Error(fmt::format("conflict: {} is no longer there", r.dest.string())), true);
    const std::uint64_t now = unix_seconds(st.st_mtim.tv_sec);
    // Compared in whole seconds and for equality, so a file with an older time is a conflict too.
    if (now != *if_unmodified_since)
      return failed(Error(fmt::format("conflict: {} changed on this device (read at {}, now {})", r.dest.string(),
                                      *if_unmodified_since, now)),
                    true);
  }
  // First match wins: a temp upload is 0600 even if a mode was requested, then the requested mode,
  // then the bits of the file being replaced, else 0644.
  mode_t mode = 0644;
  if (r.temp)
    mode = 0600;
  else if (r.mode)
    mode = static_cast<mode_t>(*r.mode);
  else if (exists)
    mode = r.current_mode(st).value_or(0644);
  // fchmod ignores the umask, and running it before the rename means the file never appears at
  // dest with the dot file's 0600 by mistake.
  if (::fchmod(r.fd, mode) != 0) return failed(sys("setting upload permissions"));
  // The rename works through dir_fd; without this check it could succeed in a directory that dest
  // no longer names.
  if (!r.dir_unchanged())
    return failed(Error(fmt::format("the directory of {} was replaced during the upload", r.dest.string())));
  const std::string dot_name = r.dot.filename().string();
  const std::string dest_name = r.dest.filename().string();
  // Replaces an existing dest in one step. From here on the dot name is gone, so no later step may
  // go through failed.
  if (::renameat(r.dir_fd, dot_name.c_str(), r.dir_fd, dest_name.c_str()) != 0)
    return failed(sys(fmt::format("renaming into {}", r.dest.string())));
  ::fsync(r.dir_fd);
  ::close(r.fd);
  r.fd = -1;
  UploadCommitted done;
  done.path = r.dest.string();
  // Read again from the path after the rename; if that fails the upload still counts as committed
  // and mtime stays 0.
  if (::lstat(r.dest.c_str(), &st) == 0) done.mtime = unix_seconds(st.st_mtim.tv_sec);
  return done;
}

// An unknown id is ignored, so aborting twice, or after a commit, does nothing.
void UploadTable::abort(std::string_view upload_id) {
  std::unique_ptr<Record> record;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) return;
    record = std::move(it->second);
    uploads_.erase(it);
  }
  record->discard();
}

}  // namespace plaxon::files

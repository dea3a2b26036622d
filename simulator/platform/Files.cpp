/*
 * Reads whole files, removes directory trees and holds lock files. The readers report one of three
 * outcomes: the bytes, `missing` set, or a reason in `error`. Store files and property lists share
 * one bounded read that differs in its limit, while small world files take a stricter path that
 * checks the opened file itself. Tree removal reports its first failure as text, and the lock
 * throws instead.
 */
#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace simplat {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A path that runs through a plain file (ENOTDIR) counts as missing too, since no file can exist
// there. `error` stays empty when the file was read or is missing, so callers can tell an absent
// file from an unreadable one.
std::optional<std::string> readBounded(const std::string& path, std::size_t limit, bool& missing, std::string& error) {
  std::error_code code;
  auto bytes = QZControlCore::readWholeFile(path, limit, &code);
  missing = !bytes && (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory);
  // Only a property list's read has a bound to pass.
  error = bytes || missing                    ? ""
          : code == std::errc::file_too_large ? "larger than a property list may be"
                                              : code.message();
  return bytes;
}
}  // namespace

std::optional<std::string> readStoreFile(const std::string& path, bool& missing, std::string& error) {
  return readBounded(path, std::numeric_limits<std::size_t>::max(), missing, error);
}

std::optional<std::string> readPropertyListBytes(const std::string& path, bool& missing, std::string& error) {
  return readBounded(path, BinaryPropertyList::maximumBytes, missing, error);
}

// `unread` collects `missing` and `error` by reference during the read, and is returned as it
// stands when there are no bytes to parse.
BinaryPropertyList::ReadResult readPropertyListFile(const std::string& path) {
  BinaryPropertyList::ReadResult unread;
  auto bytes = readPropertyListBytes(path, unread.missing, unread.error);
  return bytes ? BinaryPropertyList::read(*bytes) : unread;
}

namespace {
std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file";
}
}  // namespace

std::optional<std::string> readWorldFile(const std::string& path, std::size_t limit, bool& missing,
                                         std::string& error) {
  missing = false;
  error.clear();
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOFOLLOW turns a
  // symbolic link in the last path component into ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Only ENOENT counts as missing here; other failures, ENOTDIR included, become an error text.
    missing = errno == ENOENT;
    if (!missing)
      error = errno == ELOOP ? "is a symbolic link, not a regular file"
                             : std::string("cannot be opened: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  std::string bytes;
  // The check looks at the open descriptor, not the path, so it describes the same file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    error = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "is " + kindOf(info.st_mode) + ", not a regular file";
  } else if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    error = "is larger than " + std::to_string(limit) + " bytes";
  } else {
    // Read to one byte past the bound: a file that grew meanwhile is refused
    // too. The buffer starts at the file's size, not the bound's.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
      // With a 10-byte file and a limit of 4096 the buffer starts at 11 bytes: one read gets 10,
      // the next returns 0 and ends the loop. Should the file grow, the buffer doubles to 22, 44
      // and so on up to 4097; once that is full, the file is over the limit.
      if (have == bytes.size()) {
        if (bytes.size() > limit) break;
        bytes.resize(std::min(bytes.size() * 2, limit + 1));
      }
      ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    if (error.empty() && have > limit) error = "is larger than " + std::to_string(limit) + " bytes";
    // Cuts off the unused tail of the buffer, at least the one spare byte when the file kept its
    // size.
    bytes.resize(have);
  }
  ::close(fd);
  if (!error.empty()) return std::nullopt;
  return bytes;
}

// Works depth first, calling itself for each entry before removing the directory, which must be
// empty by then. The first failure is passed up unchanged through every level, so the text names
// the entry that failed.
std::optional<std::string> removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status doesn't follow links, so a link to a directory isn't seen as a directory and
  // only the link is removed.
  auto status = fs::symlink_status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    return "could not remove " + path + ": " + error.message();
  }
  if (fs::is_directory(status)) {
    // The names are gathered before anything is removed, so the directory doesn't change under its
    // own iterator.
    std::vector<std::string> entries;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
      entries.push_back(it->path().string());
    if (error) return "could not remove " + path + ": " + error.message();
    for (const auto& entry : entries)
      if (auto failed = removeTree(entry)) return failed;
  }
  // An entry that vanished in the meantime counts as removed.
  if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
    return "could not remove " + path + ": " + error.message();
  return std::nullopt;
}

// Blocks until the current holder lets go, retrying when a signal interrupts the wait. Each
// FileLock opens the file anew, so a thread that takes a second one on the same path while holding
// the first waits forever.
FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fail("open " + path);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fail("flock " + path);
    }
  }
}

// Closing the descriptor releases the lock; the lock file itself stays in place.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace simplat

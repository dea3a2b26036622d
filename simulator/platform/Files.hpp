// File helpers of the simulated platform: whole-file reads, the atomic
// write (temporary sibling, fsync, rename, directory fsync) and an flock
// guard. Every state file of the world is written through writeAtomically.
#pragma once

#include <optional>
#include <string>

namespace simplat {

std::optional<std::string> readFile(const std::string& path);
/// Throws std::system_error on failure; leaves no temporary behind.
void writeAtomically(const std::string& path, const std::string& contents);

/// An exclusive flock on a lock file, created when missing.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace simplat

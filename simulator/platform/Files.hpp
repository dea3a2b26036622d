// File helpers of the simulated platform: the simulator side's whole-file
// reader and atomic writer (QZControlCore/io/Files.hpp) and an flock guard.
// Every state file of the world is written through writeAtomically.
#pragma once

#include <optional>
#include <string>

#include "QZControlCore/io/Files.hpp"
#include "platform/plist/BinaryPropertyList.hpp"

namespace simplat {

/// QZControlCore::readWholeFile without a bound.
inline std::optional<std::string> readFile(const std::string& path) { return QZControlCore::readWholeFile(path); }
/// The file's bytes; nothing with `missing` set when there is no file,
/// nothing with the reason in `error` when it cannot be read. A store's
/// update writes only over a file it read, or over none.
std::optional<std::string> readStoreFile(const std::string& path, bool& missing, std::string& error);
/// readStoreFile() of a property list, refused unread when it is larger
/// than a property list may be.
std::optional<std::string> readPropertyListBytes(const std::string& path, bool& missing, std::string& error);
using QZControlCore::writeAtomically;

/// BinaryPropertyList::read() of a whole file (refused unread when it is too
/// large); `missing` when the file does not exist.
BinaryPropertyList::ReadResult readPropertyListFile(const std::string& path);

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

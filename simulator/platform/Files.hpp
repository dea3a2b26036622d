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

/// A small file of the world that any process of it may write (owner.json,
/// device.json), read only when it is a regular file of at most `limit`
/// bytes: opened without following a symbolic link and without blocking (a
/// FIFO), checked before it is read. Nothing with `missing` set when there
/// is none; nothing with the reason in `error` ("is a FIFO, not a regular
/// file", "is larger than 4096 bytes", …) when it cannot be used.
std::optional<std::string> readWorldFile(const std::string& path, std::size_t limit, bool& missing, std::string& error);

/// BinaryPropertyList::read() of a whole file (refused unread when it is too
/// large); `missing` when the file does not exist.
BinaryPropertyList::ReadResult readPropertyListFile(const std::string& path);

/// Removes `path` and everything under it (a symbolic link itself, never
/// what it names), each directory after its entries. Nothing when it is
/// gone (or never was); else the first entry that could not be removed,
/// as "could not remove PATH: REASON", with the rest left as they are.
std::optional<std::string> removeTree(const std::string& path);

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

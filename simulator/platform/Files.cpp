#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace simplat {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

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

BinaryPropertyList::ReadResult readPropertyListFile(const std::string& path) {
  BinaryPropertyList::ReadResult unread;
  auto bytes = readPropertyListBytes(path, unread.missing, unread.error);
  return bytes ? BinaryPropertyList::read(*bytes) : unread;
}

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

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace simplat

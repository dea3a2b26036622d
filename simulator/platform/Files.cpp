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
}  // namespace

std::optional<std::string> readStoreFile(const std::string& path, bool& missing, std::string& error) {
  std::error_code code;
  auto bytes = QZControlCore::readWholeFile(path, std::numeric_limits<std::size_t>::max(), &code);
  missing = !bytes && (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory);
  error = bytes || missing ? "" : code.message();
  return bytes;
}

BinaryPropertyList::ReadResult readPropertyListFile(const std::string& path) {
  std::error_code error;
  auto bytes = QZControlCore::readWholeFile(path, BinaryPropertyList::maximumBytes, &error);
  if (!bytes) {
    BinaryPropertyList::ReadResult result{
        std::nullopt, error == std::errc::file_too_large ? "larger than a property list may be" : error.message()};
    result.missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    return result;
  }
  return BinaryPropertyList::read(*bytes);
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

/*
 * Reads whole files up to a size limit and replaces files so that readers of the path find either
 * the old or the new contents. Reading reports failure through an empty optional and an optional
 * error code, while writing throws std::system_error. A write goes to a uniquely named temporary
 * beside the target, is synced, and is then renamed over it; a guard object removes the temporary
 * if a step throws.
 */
#include "QZControlCore/io/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

namespace {

// errno is taken before anything can change it.
[[noreturn]] void fail(const char* what, const std::string& path) {
  const int code = errno;
  throw std::system_error(code, std::generic_category(), std::string(what) + " " + path);
}

// Closes the descriptor and, until kept, removes the temporary.
struct Temporary {
  std::string path;
  int fd = -1;
  bool kept = false;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!kept) ::unlink(path.c_str());
  }
};

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path, std::size_t most, std::error_code* error) {
  auto failed = [&](int code) -> std::optional<std::string> {
    if (error) *error = std::error_code(code, std::generic_category());
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat info {};
  // Turns away an oversized regular file before reading it. The loop still checks, since a file
  // can grow meanwhile and other kinds of file give no useful size.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > most) {
    ::close(fd);
    return failed(EFBIG);
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return failed(code);
    }
    if (n == 0) break;
    // bytes.size() never exceeds `most`, so the subtraction can't wrap. With a limit of 100000, a
    // first read of 65536 leaves 34464: a second read of 34464 fits, one more byte gives EFBIG.
    if (static_cast<std::size_t>(n) > most - bytes.size()) {
      ::close(fd);
      return failed(EFBIG);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error) error->clear();
  return bytes;
}

void writeAtomically(const std::string& path, std::string_view bytes, StagedWrite how) {
  const auto target = std::filesystem::path(path);
  const auto directory = target.parent_path();
  Temporary temporary;
  // Sharing the target's directory keeps both names on one filesystem, which rename() needs.
  temporary.path = (directory / ("." + target.filename().string() + "." + makeUuidString() + ".tmp")).string();
  temporary.fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.mode);
  if (temporary.fd < 0) {
    // With O_EXCL the name may belong to an existing file, which the guard must not delete.
    temporary.kept = true;  // nothing was made
    fail("open", temporary.path);
  }
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(temporary.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", temporary.path);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(temporary.fd) != 0) fail("fsync", temporary.path);
  int fd = temporary.fd;
  // Cleared before close() so that the guard doesn't close the number again if close() reports an
  // error.
  temporary.fd = -1;
  if (::close(fd) != 0) fail("close", temporary.path);
  if (::rename(temporary.path.c_str(), path.c_str()) != 0) fail("rename", path);
  // The temporary's name is gone after the rename, so there is nothing left to unlink.
  temporary.kept = true;
  if (!how.syncDirectory) return;
  // Syncing the directory makes the rename itself durable. Errors here aren't reported, as the new
  // contents are already in place.
  int dirFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  ::fsync(dirFd);
  ::close(dirFd);
}

}  // namespace QZControlCore

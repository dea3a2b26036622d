#include "agent/install/owned_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "agent/install/hook_text.hpp"
#include "base/utf8.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

fs::path temp_sibling(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !utf8::valid(name)) name = "plaxon";
  return path.parent_path() / (name + std::string(kTempSuffix));
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_fd(fd);
  ::close(fd);
}

}  // namespace

void log_install_line(std::string_view message) { write_log_line("plaxond: agent install ", message); }

std::optional<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

bool exists_unreadable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !read_text_file(path);
}

WriteOutcome write_file_atomic(const fs::path& path, std::string_view content, bool executable) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("could not create {}: {}", parent.string(), ec.message()));
  }
  const fs::path tmp = temp_sibling(path);
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("could not write {}: {}", path.string(), os_error(err)));
  };
  // A leftover temporary (or something planted under its name) is removed,
  // and the new one is created exclusively, so nothing is written through it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  int err = write_all(fd, content);
  if (err == 0) err = sync_fd(fd);
  if (err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(err);
  }
  const int mode_rc = ::fchmod(fd, executable ? 0755 : 0644);
  const int mode_err = errno;
  ::close(fd);
  if (mode_rc != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("could not set the mode on {}: {}", path.string(), os_error(mode_err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  sync_dir(parent);
  return {};
}

WriteOutcome write_if_unchanged(const fs::path& path, std::string_view content,
                                const std::optional<std::string>& earlier) {
  if (read_text_file(path) != earlier || (!earlier && exists_unreadable(path)))
    return std::unexpected(fmt::format("{} changed underneath the merge — not writing", path.string()));
  return write_file_atomic(path, content, false);
}

void remove_own_file(const fs::path& path, const LogSink& log) {
  auto text = read_text_file(path);
  if (text && is_own_hook_text(*text)) remove_file_logged(path, log);
}

void remove_file_logged(const fs::path& path, const LogSink& log) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) != 0) log(fmt::format("could not remove {}: {}", path.string(), os_error(errno)));
}

}  // namespace plaxon::agent

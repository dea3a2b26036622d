/*
 * Writes each message to standard error and then to a file named after the running program,
 * holding one mutex across both so that threads of this process cannot mix their lines. The file
 * is opened anew for every message, and when it cannot be opened the message stays on standard
 * error alone.
 */
#include "Venmoor/platform/SystemLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace VenmoorPlatform {

namespace {

std::mutex logLock;

void writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop advances by what was accepted.
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string programName() {
  char path[4096];
  // readlink adds no terminator, so one byte stays free for it.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "Venmoor";
  path[n] = '\0';
  return std::filesystem::path(path).filename().string();
}

}  // namespace

void systemLog(const std::string& message) {
  std::string line = message + "\n";
  std::lock_guard guard(logLock);
  writeAll(STDERR_FILENO, line);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;
  std::error_code ignored;
  auto directory = std::filesystem::path(home) / "Library" / "Logs";
  std::filesystem::create_directories(directory, ignored);
  static const std::string file = programName() + ".log";
  int fd = ::open((directory / file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace VenmoorPlatform

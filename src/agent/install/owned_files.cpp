#include "agent/install/owned_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "agent/install/hook_text.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "paths/fsutil.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

// Writes to agents' files, one at a time: a compare and the write it guards
// are one step, so of two installers that read the same text only the first
// writes and the other is told the file changed.
std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

// The texts of a failed write: the step that failed, then its cause.
WriteOutcome replace_file(const fs::path& path, std::string_view content, mode_t mode) {
  auto written = paths::write_file_atomic(path, content, mode);
  if (written) return {};
  const auto& chain = written.error().chain();
  const bool mode_failed = std::find(chain.begin(), chain.end(), paths::kSettingTheMode) != chain.end();
  const std::string& cause = written.error().root();
  if (mode_failed) return std::unexpected(fmt::format("could not set the mode on {}: {}", path.string(), cause));
  return std::unexpected(fmt::format("could not write {}: {}", path.string(), cause));
}

WriteOutcome write_locked(const fs::path& path, std::string_view content, bool executable) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("could not create {}: {}", parent.string(), ec.message()));
  }
  if (auto written = replace_file(path, content, executable ? 0755 : 0644); !written) return written;
  // What an earlier installer's fixed-name temporary left behind.
  std::string name = path.filename().string();
  if (!name.empty()) ::unlink((parent / (name + std::string(kTempSuffix))).c_str());
  return {};
}

}  // namespace

void log_install_line(std::string_view message) { write_log_line("plaxond: agent install ", message); }

std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !*text || !utf8::valid(**text)) return std::nullopt;
  return std::move(**text);
}

bool exists_unreadable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !read_text_file(path);
}

WriteOutcome write_file_atomic(const fs::path& path, std::string_view content, bool executable) {
  std::lock_guard lock(write_lock());
  return write_locked(path, content, executable);
}

WriteOutcome write_if_unchanged(const fs::path& path, std::string_view content,
                                const std::optional<std::string>& earlier) {
  std::lock_guard lock(write_lock());
  if (read_text_file(path) != earlier || (!earlier && exists_unreadable(path)))
    return std::unexpected(fmt::format("{} changed underneath the merge — not writing", path.string()));
  return write_locked(path, content, false);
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

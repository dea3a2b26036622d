/*
 * Finds the user's home directory and builds the manifest directory beneath it, with the channel
 * suffix joined straight onto ".plaxon".
 */
#include "agent/manifest/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "paths/paths.hpp"

namespace plaxon::agent {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing user also returns 0, so found must be checked too.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::string release_channel() { return paths::channel_suffix(); }

std::filesystem::path manifest_dir(const std::filesystem::path& home, std::string_view channel_suffix) {
  return home / (".plaxon" + std::string(channel_suffix)) / "config" / "agents";
}

}  // namespace plaxon::agent

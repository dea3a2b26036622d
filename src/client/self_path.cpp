/*
 * Finds this program's own path and, from it, the daemon executable to start. remember_argv0 has
 * to run first, or only /proc/self/exe can guide the search. The stored argv[0] is shared between
 * threads under one mutex.
 */
#include "client/self_path.hpp"

#include <unistd.h>

#include <mutex>

#include "paths/environment.hpp"

namespace plaxon::client {
namespace {

std::mutex argv0_mutex;
// Callers hold argv0_mutex while they use the reference.
std::string& argv0_storage() {
  static std::string value;
  return value;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The file type is tested too, because a directory can pass X_OK.
  return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

void remember_argv0(std::string argv0) {
  std::lock_guard lock(argv0_mutex);
  argv0_storage() = std::move(argv0);
}

std::optional<std::filesystem::path> invoked_path() {
  std::string argv0;
  {
    std::lock_guard lock(argv0_mutex);
    argv0 = argv0_storage();
  }
  if (argv0.find('/') == std::string::npos) return std::nullopt;
  std::error_code ec;
  // A relative argv[0] is resolved against the current directory at the time of this call, so an
  // earlier chdir changes the answer.
  auto abs = std::filesystem::absolute(argv0, ec);
  if (ec) return std::nullopt;
  return abs;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

Result<std::filesystem::path> locate_daemon_binary() {
  const auto env = paths::Environment::current();
  if (auto bin = env.get_nonempty("PLAXOND_BIN")) return std::filesystem::path(*bin);
  const auto invoked = invoked_path();
  const auto exe = executable_path();
  const auto self = invoked ? invoked : exe;
  if (self && self->filename().string().starts_with("plaxond")) return *self;
  // The two differ when the program is started through a symlink: the link's directory is searched
  // first, then the real file's.
  for (const auto& candidate : {invoked, exe}) {
    if (!candidate) continue;
    auto beside = candidate->parent_path() / "plaxond";
    if (is_executable_file(beside)) return beside;
  }
  return fail("no plaxond beside {} or in the running app", self ? self->string() : std::string("plaxon"));
}

}  // namespace plaxon::client

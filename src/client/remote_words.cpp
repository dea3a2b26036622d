#include "client/remote_words.hpp"

#include <unistd.h>

#include "client/channel.hpp"
#include "client/self_path.hpp"
#include "client/text.hpp"

namespace plaxon::client {
namespace {

constexpr std::string_view kRemoteBinDir = "$HOME/.local/bin";

bool executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// The directory and file name of a remote path; the directory is the
// default install directory when the path has none.
std::pair<std::string, std::string> split_remote(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {std::string(kRemoteBinDir), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

std::string hook_client_command() {
  if (const auto exe = executable_path()) {
    if (!exe->filename().string().starts_with("plaxond") && lossy_utf8(exe->string()) == exe->string())
      return exe->string();
    if (exe->has_parent_path()) {
      for (const char* name : {"plaxon", "plaxon-dev"}) {
        const auto candidate = exe->parent_path() / name;
        if (executable_file(candidate) && lossy_utf8(candidate.string()) == candidate.string())
          return candidate.string();
      }
    }
  }
  if (const auto home = home_dir()) return (*home / ".local/bin/plaxon").string();
  return "plaxon";
}

std::string remote_daemon_path(const paths::Environment& env) {
  if (auto bin = env.get("PLAXOND_REMOTE_BIN")) return *bin;
  return std::string(kRemoteBinDir) + "/plaxond";
}

std::optional<std::string> remote_client_beside_daemon(const paths::Environment& env) {
  const auto [dir, name] = split_remote(remote_daemon_path(env));
  if (name != "plaxond") return std::nullopt;
  return dir + "/plaxon";
}

std::string quote_remote_path(std::string_view path) {
  for (std::string_view head : {"$HOME/", "~/"})
    if (path.starts_with(head)) return std::string(head) + shell_quote(path.substr(head.size()));
  return shell_quote(path);
}

std::string remote_client_invocation(const paths::Environment& env) {
  if (auto beside = remote_client_beside_daemon(env)) return quote_remote_path(*beside);
  const std::string daemon = remote_daemon_path(env);
  const auto [dir, name] = split_remote(daemon);
  return "PLAXOND_BIN=" + quote_remote_path(daemon) + " " + quote_remote_path(dir + "/plaxon");
}

}  // namespace plaxon::client

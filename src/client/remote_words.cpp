/*
 * Derives the remote client's path and command from the daemon's path, which one environment
 * setting can replace. The client is expected in the daemon's directory, so the path is split and
 * "plaxon" put in place of the file name. Paths stay unquoted until quote_remote_path turns them
 * into shell words.
 */
#include "client/remote_words.hpp"

#include "client/text.hpp"

namespace plaxon::client {
namespace {

constexpr std::string_view kRemoteBinDir = "$HOME/.local/bin";

// The directory and file name of a remote path; the directory is the
// default install directory when the path has none.
std::pair<std::string, std::string> split_remote(std::string_view path) {
  const auto slash = path.rfind('/');
  // A bare name such as "plaxond" gives "$HOME/.local/bin" and "plaxond".
  if (slash == std::string_view::npos || slash == 0) return {std::string(kRemoteBinDir), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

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
  // Quoting the head as well would stop the remote shell from expanding it.
  for (std::string_view head : {"$HOME/", "~/"})
    if (path.starts_with(head)) return std::string(head) + shell_quote(path.substr(head.size()));
  return shell_quote(path);
}

std::string remote_client_path(const paths::Environment& env) {
  const auto beside = remote_client_beside_daemon(env);
  return quote_remote_path(beside ? *beside : split_remote(remote_daemon_path(env)).first + "/plaxon");
}

std::string remote_client_invocation(const paths::Environment& env) {
  if (auto beside = remote_client_beside_daemon(env)) return quote_remote_path(*beside);
  const std::string daemon = remote_daemon_path(env);
  const auto [dir, name] = split_remote(daemon);
  // With another daemon name, the client is told which program to use: "/opt/plaxond-dev" gives
  // PLAXOND_BIN=/opt/plaxond-dev followed by /opt/plaxon.
  return "PLAXOND_BIN=" + quote_remote_path(daemon) + " " + quote_remote_path(dir + "/plaxon");
}

}  // namespace plaxon::client

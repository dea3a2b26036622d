// The user's login shell and what it tells about the machine. The daemon
// usually runs detached, so PATH and the XDG directory overrides of the
// user's interactive shell are asked of the login shell once and cached
// until an agent request clears the cache. Sibling files: paths.hpp
// (home-relative paths), presence.hpp (is an agent installed).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/manifest/log.hpp"

namespace plaxon::agent {

/// Variable name → non-empty value, at most PATH, XDG_CONFIG_HOME and
/// XDG_DATA_HOME. Empty means the login shell told nothing.
using ShellEnv = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kProbeMarker = "__plaxon_probe__";

/// The password database's shell of the real user when non-empty, else
/// SHELL (even when empty), else "/bin/sh".
std::string user_shell();

/// printf '%s\n' __plaxon_probe__ "${PATH-}" "${XDG_CONFIG_HOME-}" "${XDG_DATA_HOME-}"
std::string login_shell_command();

/// Runs `shell -ilc <command>` once, without caching: stdin and stderr on
/// the null device, output read until end of file, at most 64 KiB and until
/// `deadline`. Problems are logged and give an empty map.
ShellEnv run_login_shell_probe(const std::string& shell, std::chrono::milliseconds deadline, const LogSink& log);

/// The cached answer of one login shell. Thread-safe; the lock is never
/// held while the shell runs, so two first calls may both run it.
class LoginShell {
 public:
  struct Options {
    std::function<std::string()> shell = user_shell;
    std::chrono::milliseconds deadline{5000};
    LogSink log = log_to_stderr;
  };
  LoginShell() : LoginShell(Options{}) {}
  explicit LoginShell(Options options) : options_(std::move(options)) {}

  /// The cached map, or a fresh run of the shell when there is none.
  ShellEnv probe();
  void clear();
  /// The daemon's own variable when set, valid UTF-8 and non-empty; else
  /// the login shell's value (running it if nothing is cached).
  std::optional<std::string> env(std::string_view name);

 private:
  Options options_;
  std::mutex mutex_;
  std::optional<ShellEnv> cache_;
};

/// The process-wide login shell used by the daemon.
LoginShell& process_login_shell();
void clear_login_shell_cache();

}  // namespace plaxon::agent

// The environment of a session's child: the daemon's own environment less the
// host terminal's variables, plus the session's variables, a usable locale and
// the zsh integration directory. Plain functions over injected inputs; the
// caller resolves the socket path, prepares the "bin" directory and writes the
// zsh integration file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths/environment.hpp"
#include "session_env/locales.hpp"

namespace plaxon::session_env {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// Inherited variables never passed to a session child, by exact name…
inline constexpr std::array<std::string_view, 19> kScrubNames = {"CLAUDECODE",
                                                                 "CLAUDE_EFFORT",
                                                                 "PLAXON_TAB",
                                                                 "PLAXON_SESSION_CHANNEL",
                                                                 "TERM_SESSION_ID",
                                                                 "TERMINAL_EMULATOR",
                                                                 "TMUX",
                                                                 "TMUX_PANE",
                                                                 "STY",
                                                                 "INSIDE_EMACS",
                                                                 "LC_TERMINAL",
                                                                 "LC_TERMINAL_VERSION",
                                                                 "KONSOLE_VERSION",
                                                                 "GNOME_TERMINAL_SERVICE",
                                                                 "WT_SESSION",
                                                                 "NO_COLOR",
                                                                 "FORCE_COLOR",
                                                                 "CLICOLOR",
                                                                 "CLICOLOR_FORCE"};
/// …and by name prefix (byte-wise, case-sensitive).
inline constexpr std::array<std::string_view, 8> kScrubPrefixes = {
    "TERM_PROGRAM", "VSCODE_", "CLAUDE_CODE_", "ITERM_", "GHOSTTY_", "KITTY_", "WEZTERM_", "ALACRITTY_"};

/// The names of `daemon_env` to remove from a session child, in environment
/// order. Names that are not valid UTF-8 are never yielded.
std::vector<std::string> scrub_env(const paths::Environment& daemon_env);

/// The value a variable will have for the child: the last pair named `name`
/// in `pairs`, else the daemon's own value when it is valid UTF-8, else none.
std::optional<std::string> env_value(const EnvPairs& pairs, std::string_view name,
                                     const paths::Environment& daemon_env);

/// The variable as a decimal number when present, valid and greater than 0,
/// else `fallback`.
double env_positive_f64(std::string_view name, double fallback,
                        const paths::Environment& env = paths::Environment::current());

/// True when `program`'s file name, without leading "-", is "zsh".
bool is_zsh_program(std::string_view program);

/// PATH for the child given the PATH it would have and the sessions' "bin"
/// directory: none when there is no PATH or it already lists `bin_dir`;
/// `bin_dir` alone for an empty PATH; else `bin_dir` ":" PATH.
std::optional<std::string> path_with_bin_dir(const std::optional<std::string>& current, std::string_view bin_dir);

struct SessionEnvRequest {
  paths::Environment daemon_env;
  EnvPairs spec_env;  ///< the creation's own pairs, in order
  std::string session_id;
  std::optional<std::string> socket_path;  ///< absent when it could not be resolved
  std::optional<std::string> bin_dir;      ///< the prepared "bin" directory, if any
  std::string program;                     ///< the program run, for the zsh rule
  std::optional<std::string> zsh_dir;      ///< the written zsh integration directory, if any
};

/// The child's exact environment as "NAME=value" entries: the daemon's
/// environment less scrub_env(); TERM=xterm-256color only when the daemon has
/// no TERM; PLAXOND_SESSION=1; the creation's pairs, PLAXOND_SESSION_ID,
/// PLAXOND_SOCK and PATH (in that order, later ones winning); the locale
/// fallback when no usable locale is chosen; ZDOTDIR for zsh.
std::vector<std::string> build_session_env(const SessionEnvRequest& request, const LocaleSet& installed);

}  // namespace plaxon::session_env

// Program, arguments and shown command of a new session (see program.hpp).
#include "session/program.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>

#include "base/text.hpp"

namespace plaxon::session {

namespace {

// Turns a create request into a program, its arguments and a display string, and answers related
// questions about shells. choose_program tries argv, then a command wrapped in the user's shell,
// then a login shell. The helpers work on file names, so a shell is recognised whatever directory
// it is in. The zsh script is handed out as constant text.
constexpr std::string_view kKnownShells[] = {"sh", "bash", "zsh", "dash", "ksh", "ash"};

// "/bin/zsh" gives "zsh", a path without a slash is returned whole, and "/bin/" gives an empty
// name, which login_argv0 turns into "-sh".
std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string shell_quote_path(std::string_view text) {
  // Empty text does not count as plain: it becomes '' so that it remains a word in the shell
  // command.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-./:=@_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  // Closes the quote, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string login_argv0(std::string_view program) {
  const std::string name = file_name(program);
  return name.empty() ? "-sh" : "-" + name;
}

SessionProgram choose_program(const protocol::CreateSpec& spec, const ProgramInputs& inputs) {
  SessionProgram p;
  if (!spec.argv.empty()) {
    p.program = spec.argv.front();
    p.args.assign(spec.argv.begin() + 1, spec.argv.end());
    for (std::size_t i = 0; i < spec.argv.size(); ++i) p.shown += (i ? " " : "") + spec.argv[i];
    return p;
  }
  if (spec.command) {
    // The trimmed text decides and runs, while clients see the command as it was given.
    const std::string_view command = trim_ascii(*spec.command);
    p.shown = *spec.command;
    if (!command.empty()) {
      p.program = inputs.user_shell;
      const std::string shell = file_name(p.program);
      const bool known = std::find(std::begin(kKnownShells), std::end(kKnownShells), shell) != std::end(kKnownShells);
      std::string wrapped(command);
      // PATH is set inside the command because the startup files of a login shell run before it
      // and may reset PATH. The ${PATH:+...} form adds the colon only when PATH is not empty,
      // since an empty entry would mean the current directory. The syntax is POSIX, so shells
      // outside the list get the bare command.
      if (inputs.bin_dir && known)
        wrapped =
            fmt::format("PATH={}${{PATH:+\":$PATH\"}}; export PATH; {}", shell_quote_path(*inputs.bin_dir), command);
      p.args = {"-ilc", wrapped};
      return p;
    }
    p.program = inputs.login_shell;
    p.login_shell = true;
    return p;
  }
  p.program = inputs.login_shell;
  p.shown = p.program + " (login shell)";
  p.login_shell = true;
  return p;
}

bool interactive_shell_argv(const std::vector<std::string>& argv) {
  static constexpr std::string_view kShells[] = {"sh",   "bash", "zsh",  "dash", "ksh", "ash",
                                                 "mksh", "fish", "tcsh", "csh",  "yash"};
  if (argv.empty()) return false;
  std::string name = file_name(argv.front());
  if (name.starts_with('-')) name.erase(0, 1);
  if (std::find(std::begin(kShells), std::end(kShells), name) == std::end(kShells)) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) return false;  // a script or a command
    // Long options are tested apart from the letter search, since a harmless one such as "--norc"
    // also contains a c.
    if (arg.starts_with("--")) {
      if (arg == "--command") return false;
    } else if (arg[0] == '-' && arg.find('c') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string user_shell() {
  // The strings in entry point into this buffer, so the shell is copied into the returned string
  // before the buffer goes. A failed lookup falls through to SHELL.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell)
    return found->pw_shell;
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  return "/bin/sh";
}

std::string_view zsh_integration_script() {
  // Static, so the returned view stays valid. In the script, the first prompt swaps _plaxond_arm
  // for _plaxond_mark_prompt at the end of the hook list, after hooks that may rewrite PS1. The
  // running flag limits the D mark to prompts that follow a command, so a bare Enter sends none.
  static const std::string script = R"(# plaxond zsh integration: zsh starts through this directory once, then
# ZDOTDIR goes back to what the user had, so the shell behaves as usual but
# marks its prompts (OSC 133) for the host. Nested shells are left alone.
if [[ -n ${PLAXOND_ZSH_ZDOTDIR+x} ]]; then
  builtin export ZDOTDIR="$PLAXOND_ZSH_ZDOTDIR"
  builtin unset PLAXOND_ZSH_ZDOTDIR
else
  builtin unset ZDOTDIR
fi
if [[ -f "${ZDOTDIR:-$HOME}/.zshenv" ]]; then
  builtin source "${ZDOTDIR:-$HOME}/.zshenv"
fi
[[ -o interactive ]] || return 0
typeset -g _plaxond_exit_status=0
typeset -g _plaxond_command_running=
_plaxond_capture_status() { _plaxond_exit_status=$?; }
_plaxond_preexec() {
  builtin print -rn -- $'\e]133;C\a'
  _plaxond_command_running=1
}
_plaxond_mark_prompt() {
  if [[ -n $_plaxond_command_running ]]; then
    builtin print -rn -- $'\e]133;D;'"$_plaxond_exit_status"$'\a'
    _plaxond_command_running=
  fi
  if [[ $PS1 != *$'\e]133;A;redraw=0\a'* ]]; then
    PS1=$'%{\e]133;A;redraw=0\a%}'"$PS1"
  fi
}
_plaxond_arm() {
  precmd_functions=(${precmd_functions:#_plaxond_arm})
  precmd_functions+=(_plaxond_mark_prompt)
  _plaxond_mark_prompt
}
autoload -Uz add-zsh-hook
add-zsh-hook precmd _plaxond_capture_status
add-zsh-hook precmd _plaxond_arm
add-zsh-hook preexec _plaxond_preexec
)";
  return script;
}

}  // namespace plaxon::session

// What a new session runs: the program, its arguments and the command line
// shown to clients, from a CreateSpec. Pure rules; the caller supplies the
// shells and the sessions' "bin" directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session_records.hpp"

namespace plaxon::session {

struct SessionProgram {
  std::string program;
  std::vector<std::string> args;  ///< after argument zero
  std::string shown;              ///< the command line clients see
  bool login_shell = false;       ///< argument zero becomes "-" + file name
  bool operator==(const SessionProgram&) const = default;
};

struct ProgramInputs {
  std::string user_shell;              ///< password database shell, else SHELL, else /bin/sh
  std::string login_shell;             ///< SHELL, else /bin/sh
  std::optional<std::string> bin_dir;  ///< the prepared "bin" directory, if any
};

/// argv wins over command; a blank command (or neither) is a login shell.
SessionProgram choose_program(const protocol::CreateSpec& spec, const ProgramInputs& inputs);

/// `text` single-quoted for a POSIX shell when it holds anything beyond
/// letters, digits and -./:=@_ ; every ' written as '\''.
std::string shell_quote_path(std::string_view text);

/// Argument zero of a login shell: "-" and the program's file name ("-sh"
/// when it has none).
std::string login_argv0(std::string_view program);

/// True when `argv` is a shell at its own prompt: a known shell, by file
/// name ("-bash" for a login shell), given only options and none that makes
/// it run a command ("-c", "-ilc", "--command").
bool interactive_shell_argv(const std::vector<std::string>& argv);

/// The password database's shell of this user when not empty, else SHELL,
/// else "/bin/sh".
std::string user_shell();

/// The byte-exact zsh integration script (".zshenv").
std::string_view zsh_integration_script();

}  // namespace plaxon::session

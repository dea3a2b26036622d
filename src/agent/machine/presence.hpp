// Whether an agent's program is installed on this machine: the first word
// of its command line, looked up as a path or on the login shell's PATH.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "agent/machine/login_shell.hpp"
#include "agent/manifest/entry.hpp"

namespace plaxon::agent {

/// Agent id → command line replacing the entry's `command` for the test.
using CommandOverrides = std::map<std::string, std::string, std::less<>>;

/// The first word of a command line as a POSIX shell reads it (quotes and
/// backslashes removed); empty when there is none.
std::string first_shell_word(std::string_view command_line);

/// A regular file (after following links) with an execute bit set.
bool is_executable_file(const std::filesystem::path& path);

/// True when the agent has no command at all, when its program is found,
/// or when the login shell told nothing (so nothing can be ruled out).
bool agent_is_present(const AgentEntry& entry, const CommandOverrides& commands,
                      LoginShell& shell = process_login_shell());

}  // namespace plaxon::agent

// Help texts and usage lines rendered from the command tree. `-h` gives the
// short help (one-line helps), `--help` the long help (long helps where a
// command or argument has one). The root uses its own grouped layout; every
// other command the standard one:
//
//   about
//
//   Usage: plaxon tab send [OPTIONS] <TAB|TEXT>...
//
//   Commands: / Arguments: / Options:   (each present section)
//
//   after-help
#pragma once

#include <string>
#include <string_view>

#include "client/cli/command.hpp"

namespace plaxon::client {

/// The usage line without its heading, e.g. "plaxon tab read [OPTIONS] <TAB>".
/// `bin` is the program name followed by the words of the command path.
std::string render_usage(const CommandDef& command, std::string_view bin);

/// The whole help text of `command`, ending in a newline.
std::string render_help(const CommandDef& command, std::string_view bin, bool long_help);

/// How an argument is named in errors: "--timeout <MS>", "--json", "<PROMPT>...".
std::string arg_display(const ArgDef& arg);

}  // namespace plaxon::client

// The command-line parser: walks the words of argv against a command tree
// and yields the raw matches (values as typed, already checked), or the text
// and exit status with which the program must end: help and version on
// standard output with status 0, a command that prints its help when given
// no words on standard error with status 2, and every failure in the
// standard form on standard error with status 2:
//
//   error: <reason>
//
//   Usage: <usage line>
//
//   For more information, try '--help'.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit.hpp"
#include "client/cli/command.hpp"

namespace plaxon::client {

using cli::kUsageExitStatus;
using cli::OutStream;
using cli::ParseExit;
using cli::print_parse_exit;
using cli::usage_error;

struct ArgMatch {
  std::vector<std::string> values;  // in the order given
  std::size_t occurrences = 0;
};

/// What one command level of the line held.
struct Matches {
  const CommandDef* command = nullptr;
  std::map<std::string, ArgMatch, std::less<>> args;  // by argument id
  std::string subcommand;                             // the sub-verb's own word (an alias resolved)
  std::unique_ptr<Matches> sub;
  bool has_external = false;
  std::vector<std::string> external;  // the first unknown word and every later one

  bool present(std::string_view id) const { return args.contains(id); }
};

/// The program's file name: the last component of argv[0], "plaxon" when absent.
std::string program_name(std::span<const std::string> argv);

/// Parses argv (argv[0] is the program as started) against `root`.
std::expected<Matches, ParseExit> parse_matches(const CommandDef& root, std::span<const std::string> argv);

}  // namespace plaxon::client

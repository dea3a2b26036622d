// The parts of command-line parsing that plaxon and plaxond share: how
// parsing ends instead of yielding a command (help and version on standard
// output with status 0, failures on standard error with status 2, in the
// standard form below), and how an option word is split.
//
//   error: <reason>
//
//   Usage: <usage line>
//
//   For more information, try '--help'.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plaxon::cli {

enum class OutStream { Stdout, Stderr };

/// The program ends here: print `text` on `stream` and exit with `status`.
struct ParseExit {
  int status = 0;
  OutStream stream = OutStream::Stdout;
  std::string text;
};

inline constexpr int kUsageExitStatus = 2;

/// Help or version text: standard output, status 0.
ParseExit help_exit(std::string text);

/// A failure in the standard form, with optional tip lines.
ParseExit usage_error(std::string_view reason, std::string_view usage, std::span<const std::string> tips = {});

/// Writes the exit's text on its stream and returns its status.
int print_parse_exit(const ParseExit& exit);

/// A long option word, "--name" or "--name=value" (split at the first '=').
struct LongOption {
  std::string_view name;
  std::optional<std::string_view> value;
};

/// The word as a long option; none when it does not start with "--" or is
/// "--" alone.
std::optional<LongOption> split_long_option(std::string_view word);

}  // namespace plaxon::cli

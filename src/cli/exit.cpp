/*
 * Builds the text, stream and status with which argument parsing ends, and prints them in one
 * place. Building has no output of its own, so a caller can hold or pass on a ParseExit before
 * print_parse_exit writes it.
 */
#include "cli/exit.hpp"

#include <cstdio>

#include <fmt/core.h>

namespace plaxon::cli {

ParseExit help_exit(std::string text) { return {0, OutStream::Stdout, std::move(text)}; }

ParseExit usage_error(std::string_view reason, std::string_view usage, std::span<const std::string> tips) {
  std::string text = fmt::format("error: {}\n", reason);
  // Tips form their own block after a blank line; with none, the usage block follows the error
  // directly.
  if (!tips.empty()) {
    text += '\n';
    for (const auto& tip : tips) text += fmt::format("  tip: {}\n", tip);
  }
  text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
  return {kUsageExitStatus, OutStream::Stderr, std::move(text)};
}

int print_parse_exit(const ParseExit& exit) {
  std::FILE* stream = exit.stream == OutStream::Stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  return exit.status;
}

// Name and value are views into word, which must outlive them. "--a=b=c" gives "a" and "b=c";
// "--a=" gives an empty value, distinct from the missing value of "--a".
std::optional<LongOption> split_long_option(std::string_view word) {
  if (!word.starts_with("--") || word.size() == 2) return std::nullopt;
  const std::string_view body = word.substr(2);
  const std::size_t eq = body.find('=');
  if (eq == std::string_view::npos) return LongOption{body, std::nullopt};
  return LongOption{body.substr(0, eq), body.substr(eq + 1)};
}

}  // namespace plaxon::cli

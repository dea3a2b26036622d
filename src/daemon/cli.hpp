// The plaxond command line: the command tree (serve, and the hidden stdio,
// status and handoff), its help texts, and parsing into a Cli value. Parsing
// is pure: it returns what to run, or the text to print and the exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/exit.hpp"

namespace plaxon::daemon {

struct ServeOptions {
  std::optional<std::string> wss;       ///< --wss ADDR, as given
  std::vector<std::string> wss_origin;  ///< --wss-origin pieces, in command-line order
  std::optional<std::int32_t> handoff_fd;
  bool no_keep_awake = false;
};
struct StdioCommand {};
struct StatusCommand {
  bool json = false;
};
struct HandoffCommand {
  bool probe = false;
};

using Cli = std::variant<ServeOptions, StdioCommand, StatusCommand, HandoffCommand>;

/// What the parser decided instead of a command: help, version or a usage
/// error, with its text, the stream it goes to and the exit status.
using ParseExit = cli::ParseExit;

using ParseOutcome = std::variant<Cli, ParseExit>;

/// Parses the arguments after the program name.
ParseOutcome parse_command_line(std::span<const std::string> args);

/// Keep-awake is off with --no-keep-awake, or when PLAXOND_KEEP_AWAKE is
/// exactly "off", "false" or "0".
bool keep_awake(const ServeOptions& options, std::optional<std::string_view> env_value);

/// An allowed browser origin: trimmed, trailing "/" dropped, scheme http,
/// https, ws or wss, a host, no path. Returns the normalised text or the

/// The handoff contract this build speaks.
inline constexpr int kHandoffContract = 1;

}  // namespace plaxon::daemon

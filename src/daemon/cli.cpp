/*
 * Turns the daemon's arguments into either a command to run or a text to print with its stream and
 * exit status, without printing or starting anything itself. The first argument picks the command.
 * `serve` has its own option loop, while the three hidden commands share one small parser that
 * fills in a single switch. The help texts are built from the constants and the option table here,
 * in a short form for `-h` and a long one for `--help`. The first argument that asks for help or
 * cannot be accepted ends parsing, so options read before it are discarded.
 */
#include "daemon/cli.hpp"

#include <charconv>

#include <fmt/core.h>

#include "daemon/version.hpp"
#include "remote/address.hpp"
#include "remote/origin.hpp"

namespace plaxon::daemon {

namespace {

constexpr std::string_view kAbout = "Durable session host — viewers attach; detach ≠ kill";
constexpr std::string_view kLongAbout =
    "plaxond is a session host (not a window manager).\n"
    "A session lives in the host; Mac/iOS/CLI only attach.\n"
    "See ARCHITECTURE.md.";
constexpr std::string_view kAfterHelp =
    "Everything else is `plaxon`: `plaxon server …` (with `--host` for another machine), "
    "`plaxon pair`.";
constexpr std::string_view kServeAbout = "Run the session host in the foreground (usually auto-started)";
// The hidden subcommands: not listed in the root help, but each has its own.
constexpr std::string_view kStdioAbout =
    "The SSH pipe released apps open: `ssh <host> plaxond stdio`. Kept under the old name so an app from "
    "before `plaxon stdio` still reaches a box a newer app has upgraded";
constexpr std::string_view kStatusAbout =
    "The daemon binary's own `status --json`, which the deploy loop reads when the client beside it cannot "
    "answer: a box from before the client took the verbs, or a staged client that is broken. Without it the "
    "loop would misread a new daemon as one too old to have `status`";
constexpr std::string_view kHandoffAbout =
    "The question a running daemon asks a binary before handing off to it: which handoff contract it speaks. "
    "Asked of every build, old and new, so the spelling never changes. Hidden because only a daemon asks it";

// One row of the `serve` help. It feeds the help text alone; parsing does not consult it.
struct OptionHelp {
  std::string_view flag;
  // Empty for a switch that takes no value; the help then shows the flag by itself.
  std::string_view value;
  // Written without a final full stop, because the long help adds one. `more` brings its own.
  std::string_view brief;
  std::string_view more;
  // Leaves the row out of both help forms; the parser still accepts the flag.
  bool hidden = false;
};

// A new option needs a row here and a branch in `parse_serve`; either one alone gives an option
// that is documented but refused, or accepted but undocumented.
constexpr OptionHelp kServeOptions[] = {
    {"--wss", "<ADDR>", "Also accept WebSocket clients on this address (default port 8790)",
     "Loopback only — 127.0.0.0/8 or ::1. `0.0.0.0`, `[::]`, a LAN address and a hostname "
     "that resolves off loopback are all refused. Put TLS in front with Tailscale Serve or "
     "Caddy; plaxond never terminates it. Needs a token from `plaxon pair`."},
    {"--wss-origin", "<URL>", "Browser origin allowed on the WebSocket. Repeatable, or comma-separated",
     "Required in front of a TLS terminator: the default same-origin check compares the "
     "page's Origin against a loopback Host and refuses."},
    {"--handoff", "<FD>", "Adopt the sessions on this descriptor instead of starting empty",
     "Set by a daemon replacing its own image (`plaxon server handoff`) and by nothing else: the number "
     "means something only inside the process that wrote it, which is the same process, on the far side of "
     "an `execve`.",
     true},
    {"--no-keep-awake", "", "Let the machine idle-sleep even while an agent is working or waiting on its user",
     "By default (macOS, on AC power only) the daemon renews a short `caffeinate` assertion "
     "while any session is busy, so the box stays reachable for the phone that has to answer "
     "a waiting agent. The display sleeps either way. `PLAXOND_KEEP_AWAKE=off` in the "
     "daemon's environment does the same as this flag."},
};

// The hidden commands are left out of the list on purpose, so a new public command has to be added
// here by hand.
std::string root_help(bool long_form) {
  std::string out = fmt::format("{}\n\n", long_form ? kLongAbout : kAbout);
  out += "Usage: plaxond <COMMAND>\n\nCommands:\n";
  out += fmt::format("  serve  {}\n", kServeAbout);
  out += "  help   Print this message or the help of the given subcommand(s)\n\n";
  out += "Options:\n";
  out += long_form ? "  -h, --help\n          Print help (see a summary with '-h')\n\n"
                   : "  -h, --help     Print help (see more with '--help')\n";
  out += long_form ? "  -V, --version\n          Print version\n\n" : "  -V, --version  Print version\n";
  out += fmt::format("\n{}\n", kAfterHelp);
  return out;
}

std::string serve_help(bool long_form) {
  std::string out = fmt::format("{}\n\nUsage: plaxond serve [OPTIONS]\n\nOptions:\n", kServeAbout);
  for (const auto& option : kServeOptions) {
    if (option.hidden) continue;
    // With a value this gives `--wss <ADDR>`, without one just `--no-keep-awake`. The short form
    // pads it to 22 columns; the widest visible one, `--wss-origin <URL>`, takes 18, and one
    // longer than 22 would push its description out of line.
    const std::string head =
        option.value.empty() ? std::string(option.flag) : fmt::format("{} {}", option.flag, option.value);
    if (long_form)
      out += fmt::format("      {}\n          {}.\n\n          {}\n\n", head, option.brief, option.more);
    else
      out += fmt::format("      {:<22} {}\n", head, option.brief);
  }
  out += long_form ? "  -h, --help\n          Print help (see a summary with '-h')\n"
                   : "  -h, --help                   Print help (see more with '--help')\n";
  return out;
}

// `options` must be empty or whole lines ending in a newline, since the `-h` line follows it
// directly. When it is empty, the usage line drops `[OPTIONS]` as well.
std::string plain_help(std::string_view name, std::string_view about, std::string_view options) {
  return fmt::format("{}\n\nUsage: plaxond {}{}\n\nOptions:\n{}  -h, --help  Print help\n", about, name,
                     options.empty() ? "" : " [OPTIONS]", options);
}

using cli::help_exit;
using cli::usage_error;

ParseOutcome parse_serve(std::span<const std::string> args) {
  constexpr std::string_view usage = "plaxond serve [OPTIONS]";
  ServeOptions options;
  // One mark for each option that may be given once. `--wss-origin` has none because its values
  // accumulate.
  bool seen_wss = false, seen_handoff = false, seen_keep_awake = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Splits the `=` spelling so that both spellings share the branches below: `--handoff=3`
    // leaves `--handoff` in `arg` and `3` in `inline_value`. `args[i]` keeps the original text for
    // error messages.
    if (const auto option = cli::split_long_option(arg); option && option->value) {
      inline_value = std::string(*option->value);
      arg = fmt::format("--{}", option->name);
    }
    // An inline value wins; otherwise the next argument is consumed as it stands, even if it
    // starts with a dash. Advancing `i` here keeps the loop from reading that value again as an
    // option.
    auto take_value = [&](std::string_view value_name) -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      (void)value_name;
      return std::nullopt;
    };
    // Arguments are judged from left to right, so `serve --bogus --help` reports `--bogus` and
    // never reaches the help.
    if (arg == "-h" || arg == "--help") return help_exit(serve_help(arg == "--help"));
    if (arg == "--wss" || arg == "--wss-origin" || arg == "--handoff") {
      const std::string_view value_name = arg == "--wss" ? "<ADDR>" : arg == "--handoff" ? "<FD>" : "<URL>";
      auto value = take_value(value_name);
      if (!value)
        return usage_error(fmt::format("a value is required for '{} {}' but none was supplied", arg, value_name),
                           usage);
      if (arg == "--wss") {
        if (seen_wss) return usage_error("the argument '--wss <ADDR>' cannot be used multiple times", usage);
        seen_wss = true;
        // Parsed here only to refuse a bad address early; the options keep the text as typed, not
        // the parsed result.
        auto address = remote::parse_wss_addr(*value);
        if (!address)
          return usage_error(
              fmt::format("invalid value '{}' for '--wss <ADDR>': {}", *value, address.error().to_string()), usage);
        options.wss = *value;
      } else if (arg == "--handoff") {
        if (seen_handoff) return usage_error("the argument '--handoff <FD>' cannot be used multiple times", usage);
        seen_handoff = true;
        std::int32_t fd = 0;
        const char* end = value->data() + value->size();
        // The whole value has to be the number. `7` stops at `end` and passes, `7x` stops at the
        // `x` and is refused, and `3000000000` does not fit in 32 bits, which selects the other
        // message. A leading `+` or space is refused too.
        auto [ptr, ec] = std::from_chars(value->data(), end, fd);
        if (value->empty() || ec != std::errc() || ptr != end)
          return usage_error(
              fmt::format("invalid value '{}' for '--handoff <FD>': {}", *value,
                          ec == std::errc::result_out_of_range ? "number too large or too small to fit in i32"
                                                               : "invalid digit found in string"),
              usage);
        options.handoff_fd = fd;
      } else {
        std::size_t start = 0;
        for (;;) {
          const auto comma = value->find(',', start);
          const std::string piece =
              value->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          auto origin = remote::parse_origin(piece);
          if (!origin)
            return usage_error(
                fmt::format("invalid value '{}' for '--wss-origin <URL>': {}", *value, origin.error().to_string()),
                usage);
          // The normalised form is stored, unlike the address above. An error quotes the whole
          // value, not just the piece that failed.
          options.wss_origin.push_back(remote::format_origin(*origin));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      continue;
    }
    // A switch takes no value, so `--no-keep-awake=1` falls through and is refused with its full
    // text.
    if (arg == "--no-keep-awake" && !inline_value) {
      if (seen_keep_awake) return usage_error("the argument '--no-keep-awake' cannot be used multiple times", usage);
      seen_keep_awake = true;
      options.no_keep_awake = true;
      continue;
    }
    return usage_error(fmt::format("unexpected argument '{}' found", args[i]), usage);
  }
  return Cli(options);
}

// Gives the single option line in the shape `plain_help` expects, ending in a newline, or nothing
// for a command without a switch.
std::string flag_line(std::string_view flag) { return flag.empty() ? "" : fmt::format("      {}\n", flag); }

// Parses a command that has at most one switch. `value` must come in false, because finding it
// true is how a repeated switch is noticed. Success is returned as a `ParseExit` with empty text,
// so callers have to test the text and not just the variant's type.
ParseOutcome parse_flag_command(std::string_view name, std::string_view about, std::string_view flag,
                                std::span<const std::string> args, bool& value) {
  const std::string usage = fmt::format("plaxond {} [OPTIONS]", name);
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") return help_exit(plain_help(name, about, flag_line(flag)));
    if (arg == flag) {
      if (value) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", flag), usage);
      value = true;
      continue;
    }
    return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
  }
  return ParseExit{};  // placeholder; callers build the command
}

}  // namespace

// The environment can only turn keep-awake off: no value of it overrides the flag. The match is
// exact, so `OFF`, an empty value or an unset variable all leave it on.
bool keep_awake(const ServeOptions& options, std::optional<std::string_view> env_value) {
  if (options.no_keep_awake) return false;
  if (env_value && (*env_value == "off" || *env_value == "false" || *env_value == "0")) return false;
  return true;
}

ParseOutcome parse_command_line(std::span<const std::string> args) {
  constexpr std::string_view usage = "plaxond <COMMAND>";
  // A missing command gets the short root help on stderr with the usage status, in place of a
  // one-line error.
  if (args.empty()) return ParseExit{cli::kUsageExitStatus, cli::OutStream::Stderr, root_help(false)};
  const std::string& first = args[0];
  const auto rest = args.subspan(1);
  if (first == "-h" || first == "--help") return help_exit(root_help(first == "--help"));
  if (first == "-V" || first == "--version") return help_exit(fmt::format("plaxond {}\n", kProductVersion));
  if (first == "serve") return parse_serve(rest);
  if (first == "stdio") {
    bool unused = false;
    auto outcome = parse_flag_command("stdio", kStdioAbout, "", rest, unused);
    // Text means help or an error, to be passed on as it is; empty text means the arguments were
    // accepted and the command can be built.
    if (auto* exit = std::get_if<ParseExit>(&outcome); exit && !exit->text.empty()) return outcome;
    return Cli(StdioCommand{});
  }
  if (first == "status") {
    StatusCommand command;
    // The switch is written straight into the command through the reference, so `command` is
    // complete once the outcome has no text.
    auto outcome = parse_flag_command("status", kStatusAbout, "--json", rest, command.json);
    if (auto* exit = std::get_if<ParseExit>(&outcome); exit && !exit->text.empty()) return outcome;
    return Cli(command);
  }
  if (first == "handoff") {
    HandoffCommand command;
    auto outcome = parse_flag_command("handoff", kHandoffAbout, "--probe", rest, command.probe);
    if (auto* exit = std::get_if<ParseExit>(&outcome); exit && !exit->text.empty()) return outcome;
    return Cli(command);
  }
  // Gives the same short text as `-h` after the command's name, hidden commands included. Only the
  // first name is looked at, and `help help` is refused as unrecognized.
  if (first == "help") {
    if (rest.empty()) return help_exit(root_help(false));
    if (rest[0] == "serve") return help_exit(serve_help(false));
    if (rest[0] == "stdio") return help_exit(plain_help("stdio", kStdioAbout, ""));
    if (rest[0] == "status") return help_exit(plain_help("status", kStatusAbout, flag_line("--json")));
    if (rest[0] == "handoff") return help_exit(plain_help("handoff", kHandoffAbout, flag_line("--probe")));
    return usage_error(fmt::format("unrecognized subcommand '{}'", rest[0]), usage);
  }
  // Only the wording depends on the dash: `--wss` placed before a command is an unexpected
  // argument, while `serv` is an unrecognized subcommand.
  if (first.starts_with("-")) return usage_error(fmt::format("unexpected argument '{}' found", first), usage);
  return usage_error(fmt::format("unrecognized subcommand '{}'", first), usage);
}

}  // namespace plaxon::daemon

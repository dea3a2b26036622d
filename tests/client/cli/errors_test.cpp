// Command lines the parser refuses, and the exits of help and version: the
// exact text, the stream and the exit status.
#include <gtest/gtest.h>

#include "client/cli/read_records.hpp"
#include "client/cli/tree.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {

using testing::parse;

// The reason of a failure: the text between "error: " and the usage line.
std::string reason_of(const ParseExit& exit) {
  std::string text = exit.text;
  // EXPECT records a failure but goes on. If the usage line is missing, the count below is still
  // huge and the whole rest of the text comes back as the reason.
  EXPECT_TRUE(text.starts_with("error: ")) << text;
  auto usage = text.find("\n\nUsage: ");
  EXPECT_NE(usage, std::string::npos) << text;
  // 7 is the length of "error: ". A tip stands before the usage line, so it stays part of the
  // reason.
  return text.substr(7, usage - 7);
}

// Three treatments of a leading hyphen are pinned here: --timeout takes "-5" as its value and then
// refuses it, "-n -1" of server logs counts as a missing value, and "-5" among the swipe
// coordinates is an unexpected argument. Numbers too large also differ: --timeout gives its usual
// digits-only reason for ten times 2^64, while --count, given 2^32, has a separate message for
// values that don't fit.
TEST(ParseErrors, ReasonsOfRefusedLines) {
  // The initializer lists only point at their strings. In a local array initialized with braces
  // those strings live as long as the array; copied into a std::vector they would dangle after the
  // initialization, so keep this a plain array.
  struct Case {
    // The words after the program name. An option value is either a word of its own or joined with
    // "=", and the joined form is how the table passes an empty timeout and a negative line count.
    std::initializer_list<std::string> line;
    // The exact wording, tips and value lists included. A conflict is not always reported in the
    // order typed: "--stage-only --handoff-only" names --handoff-only first. The advice to use
    // "--" shows up for tab read, tab send and sim swipe, but not for tab list or skill show.
    std::string reason;
  } cases[] = {
      // Value checks with their own reasons.
      {{"tab", "spawn", "x", "--timeout", "-5"},
       "invalid value '-5' for '--timeout <MS>': whole milliseconds, digits only"},
      {{"tab", "spawn", "x", "--timeout", "1.5"},
       "invalid value '1.5' for '--timeout <MS>': whole milliseconds, digits only"},
      {{"tab", "spawn", "x", "--timeout", "15s"},
       "invalid value '15s' for '--timeout <MS>': whole milliseconds, digits only"},
      {{"tab", "spawn", "x", "--timeout", "+15"},
       "invalid value '+15' for '--timeout <MS>': whole milliseconds, digits only"},
      {{"tab", "spawn", "x", "--timeout="}, "invalid value '' for '--timeout <MS>': whole milliseconds, digits only"},
      {{"tab", "spawn", "x", "--timeout", "184467440737095516160"},
       "invalid value '184467440737095516160' for '--timeout <MS>': whole milliseconds, digits only"},
      {{"tab", "run", "x", "--ratio", "1"},
       "invalid value '1' for '--ratio <0..1>': a number between 0 and 1, e.g. 0.25"},
      {{"tab", "run", "x", "--ratio", ".5"},
       "invalid value '.5' for '--ratio <0..1>': a number between 0 and 1, e.g. 0.25"},
      {{"tab", "run", "x", "--ratio", "0."},
       "invalid value '0.' for '--ratio <0..1>': a number between 0 and 1, e.g. 0.25"},
      {{"tab", "run", "x", "--ratio", "0.2x"},
       "invalid value '0.2x' for '--ratio <0..1>': a number between 0 and 1, e.g. 0.25"},
      // Word lists, case-sensitive, listing the accepted words.
      {{"tab", "spawn", "x", "--direction", "Down"},
       "invalid value 'Down' for '--direction <DIRECTION>'\n  [possible values: right, down]"},
      {{"agent", "report", "needs-you"},
       "invalid value 'needs-you' for '<STATE>'\n  [possible values: working, attention, done, idle]"},
      {{"completion", "Zsh"},
       "invalid value 'Zsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
      {{"sim", "key", "Return"},
       "invalid value 'Return' for '<NAME>'\n  [possible values: return, enter, tab, delete, "
       "backspace, forward-delete, escape, esc, space, up, down, left, right, home, end, page-up, "
       "page-down, select-all, copy, cut, paste, undo, redo]"},
      // Numbers.
      {{"tab", "read", "t", "--lines=-3"}, "invalid value '-3' for '--lines <N>': invalid digit found in string"},
      {{"sim", "key", "return", "--count", "4294967296"},
       "invalid value '4294967296' for '--count <N>': number too large to fit in target type"},
      {{"sim", "swipe", "1", "2", "3", "x4"}, "invalid value 'x4' for '<Y2>': invalid float literal"},
      {{"server", "logs", "-n", "-1"}, "a value is required for '--lines <LINES>' but none was supplied"},
      // Missing, unexpected and duplicated arguments.
      {{"tab", "spawn"}, "the following required arguments were not provided:\n  <PROMPT>..."},
      {{"tab", "send", "--key", "escape"}, "the following required arguments were not provided:\n  <TAB|TEXT>..."},
      {{"tab", "read"}, "the following required arguments were not provided:\n  <TAB>"},
      {{"sim", "swipe", "10", "20", "30"}, "the following required arguments were not provided:\n  <Y2>"},
      {{"sim", "tap", "200"}, "the following required arguments were not provided:\n  <Y>"},
      {{"sim", "inspect", "--match", "role"}, "the following required arguments were not provided:\n  --marker <TEXT>"},
      {{"sim", "text"}, "the following required arguments were not provided:\n  <TEXT>..."},
      {{"server", "watch"}, "the following required arguments were not provided:\n  <ROOT>"},
      {{"tab", "list", "--wait"}, "unexpected argument '--wait' found"},
      {{"tab", "read", "t", "--direction", "down"},
       "unexpected argument '--direction' found\n\n  tip: to pass '--direction' as a value, use '-- --direction'"},
      {{"skill", "show", "--json"}, "unexpected argument '--json' found"},
      {{"tab", "send", "t1", "-H", "x"},
       "unexpected argument '-H' found\n\n  tip: to pass '-H' as a value, use '-- -H'"},
      {{"sim", "swipe", "10", "-5", "30", "40"},
       "unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '-- -5'"},
      {{"sim", "--device", "x", "list"}, "unexpected argument '--device' found"},
      {{"tab", "-V"}, "unexpected argument '-V' found"},
      {{"open", "a", "b"}, "unexpected argument 'b' found"},
      {{"server", "create", "bash"}, "unexpected argument 'bash' found"},
      {{"tab", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"tab", "list", "--all", "--all"}, "the argument '--all' cannot be used multiple times"},
      {{"tab", "list", "--json=yes"}, "unexpected value 'yes' for '--json' found; no more were expected"},
      // Relations.
      {{"update", "--check", "--version", "1.0.0"}, "the argument '--check' cannot be used with '--version <X.Y.Z>'"},
      {{"server", "deploy", "--handoff-only", "--force"},
       "the argument '--handoff-only' cannot be used with '--force'"},
      {{"server", "deploy", "--stage-only", "--handoff-only"},
       "the argument '--handoff-only' cannot be used with '--stage-only'"},
      {{"sim", "tap", "200", "400", "--label", "Continue"}, "the argument '<X>' cannot be used with '--label <TEXT>'"},
      {{"sim", "inspect", "--marker", "OK", "10", "20"}, "the argument '--marker <TEXT>' cannot be used with '<X>'"},
      {{"sim", "rotate", "left", "--orientation", "portrait"},
       "the argument '<DIRECTION>' cannot be used with '--orientation <ORIENTATION>'"},
      // A required sub-verb missing while other words are given.
      {{"server", "--host", "x"},
       "'plaxon server' requires a subcommand but one was not provided\n"
       "  [subcommands: status, logs, stop, deploy, tailscale, service, handoff, help]"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.line);
    // Reading error() from a result that holds a value is undefined, so the test has to stop here
    // instead of going on.
    ASSERT_FALSE(result.has_value()) << c.reason;
    // Refused lines share one status and one stream, so the table doesn't repeat them.
    EXPECT_EQ(result.error().status, 2) << c.reason;
    EXPECT_EQ(result.error().stream, OutStream::Stderr) << c.reason;
    // Compared in full, so a reworded message or a new accepted word must be changed in the table
    // as well.
    EXPECT_EQ(reason_of(result.error()), c.reason);
  }
}

// The table above looks only at the reason; this test pins the whole message once, with its blank
// lines and the closing hint. -H belongs to the root, so after the verb it is an unexpected
// argument.
TEST(ParseErrors, StandardFormCarriesUsageAndHint) {
  auto result = parse({"tab", "send", "t1", "-H", "x"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "error: unexpected argument '-H' found\n"
            "\n"
            "  tip: to pass '-H' as a value, use '-- -H'\n"
            "\n"
            "Usage: plaxon tab send [OPTIONS] <TAB|TEXT>...\n"
            "\n"
            "For more information, try '--help'.\n");

  // The usage line names the program by the file name it was started under.
  auto renamed = parse_cli(std::vector<std::string>{"/opt/bin/plaxon-beta", "tab", "read"}, std::nullopt);
  ASSERT_FALSE(renamed);
  // The leading newline ties the match to the start of a line, and the directory /opt/bin must be
  // gone from the name.
  EXPECT_NE(renamed.error().text.find("\nUsage: plaxon-beta tab read [OPTIONS] <TAB>\n"), std::string::npos);
}

TEST(ParseErrors, InvalidUtf8TextIsRefusedButAPathIsNot) {
  // Neither byte can occur in valid UTF-8.
  std::string bad = "\xff\xfe";
  auto text = parse_cli(std::vector<std::string>{"plaxon", "tab", "read", bad}, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(reason_of(text.error()), "invalid UTF-8 was detected");
  // A POSIX path may hold arbitrary bytes, so the same word that is refused as a tab must pass as
  // a directory.
  auto path = parse_cli(std::vector<std::string>{"plaxon", "open", bad}, std::nullopt);
  ASSERT_TRUE(path);
}

// Help and version that were asked for exit 0 on stdout. A verb that only groups others, given
// alone, prints its help on stderr and exits 2, so a script can tell an incomplete command from a
// request for help.
TEST(ParseExits, HelpVersionAndHelpWhenEmpty) {
  struct Case {
    std::initializer_list<std::string> line;
    int status;
    OutStream stream;
    // Only the start is compared. It is enough to tell the forms apart: "tab spawn -h" ends its
    // summary at the newline, while "--help" opens with a different sentence. "tab help read"
    // starts with the long description of tab read.
    std::string starts_with;
  } cases[] = {
      {{"-V"}, 0, OutStream::Stdout, "plaxon 1.4.0+812 (release)\n"},
      {{"--version"}, 0, OutStream::Stdout, "plaxon 1.4.0+812 (release)\n"},
      {{"-h"}, 0, OutStream::Stdout, "Run and supervise coding agents on your own machines.\n"},
      {{"tab", "spawn", "--help"}, 0, OutStream::Stdout, "Start a new agent tab on PROMPT"},
      {{"tab", "spawn", "-h"}, 0, OutStream::Stdout, "Start a new agent tab on a prompt\n"},
      {{"help", "server", "tailscale", "on"},
       0,
       OutStream::Stdout,
       "Join the tailnet, printing a sign-in link the first time.\n\n"},
      {{"tab", "help", "read"}, 0, OutStream::Stdout, "Print a tab's screen, without the scrollback"},
      {{"agent"},
       2,
       OutStream::Stderr,
       "Report an agent's status; install or remove agent hooks\n\nUsage: plaxon agent <COMMAND>\n"},
      {{"skill"},
       2,
       OutStream::Stderr,
       "Print or install the skill that teaches agents plaxon\n\nUsage: plaxon skill <COMMAND>\n"},
      {{"sim"}, 2, OutStream::Stderr, "Drive the iOS Simulator shown in the Simulator pane — look, tap, type\n"},
      {{"server"}, 2, OutStream::Stderr, "A machine's plaxond: status, logs, deploy, service, Tailscale\n"},
      {{"server", "tailscale"}, 2, OutStream::Stderr, "Put the machine on your tailnet with Tailscale built in\n"},
      {{"server", "service"}, 2, OutStream::Stderr, "Keep the daemon running across logins and crashes\n"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.line);
    ASSERT_FALSE(result.has_value()) << c.starts_with;
    EXPECT_EQ(result.error().status, c.status) << c.starts_with;
    EXPECT_EQ(result.error().stream, c.stream) << c.starts_with;
    // The whole text is printed on failure, as the table holds just its beginning.
    EXPECT_TRUE(result.error().text.starts_with(c.starts_with)) << result.error().text;
  }
}

// The parser builds only the verb a line names; every line must end as it
// does against the whole tree: the same exit, or a parse on both.
TEST(ParseExits, OneVerbTreeEndsAsTheWholeTree) {
  // Many lines test how the verb is found. In "--host tab server status" the word tab is the host
  // and server is the verb; in "-H server tab ls" it is the other way round. Taking the first word
  // that looks like a verb would build the wrong one. The joined forms "--host=box" and "-Hbox"
  // leave no separate value to skip, and "-H" alone has no value at all.
  const std::initializer_list<std::string> lines[] = {
      {"tab", "attach", "t", "--", "sh", "-c", "x"},
      {"-H", "box", "tab", "ls"},
      {"--host", "tab", "server", "status"},
      {"-H", "server", "tab", "ls"},
      {"-h", "tab"},
      {"--host=box", "tab", "ls"},
      {"-Hbox", "server", "status"},
      {"-H", "box", "--version", "tab"},
      {"-H", "--help", "tab"},
      {"-H"},
      {"--version", "tab", "--bogus"},
      {"-V"},
      {"tab", "--version"},
      {"tab", "spawn", "--help"},
      {"tab", "read"},
      {"tab", "spawn", "x", "--timeout", "-5"},
      {"tab", "bogus"},
      {"server"},
      {"completion", "Zsh"},
      {"tabb"},
      {"help", "tab"},
  };
  // Both parses get the same version text, because the lines that ask for the version compare it
  // in their output.
  const std::string version = "1.4.0+812 (release)";
  const CommandDef whole = build_root_command(version);
  for (const auto& line : lines) {
    const auto argv = testing::argv_of(line);
    const auto one = parse_cli(argv, version);
    const auto all = parse_matches(whole, argv);
    // The branches below read the value or the error of both results, so they must agree before
    // going on.
    ASSERT_EQ(one.has_value(), all.has_value()) << argv.size() << " words, first " << argv[1];
    if (one) {
      const auto host = all->args.find("host");
      // The raw matches keep a list of values per argument, and the last one is the host. A
      // missing entry must correspond to an empty optional.
      EXPECT_EQ(one->host, host == all->args.end() ? std::nullopt : std::optional(host->second.values.back()));
      // A word kept as an external command counts as a command too, not only a matched sub-verb.
      ASSERT_EQ(one->command.has_value(), all->sub || all->has_external);
      if (!one->command) continue;
      // The whole tree yields raw matches, so they need one more step to become the typed command
      // that parse_cli already returns.
      const auto verb = parse_command_line(*all);
      ASSERT_TRUE(verb) << verb.error();
      // Only the kind of command is compared, not its fields.
      EXPECT_EQ(one->command->index(), verb->index()) << argv[1];
      continue;
    }
    EXPECT_EQ(one.error().status, all.error().status) << one.error().text;
    EXPECT_EQ(one.error().stream, all.error().stream) << one.error().text;
    // Usage lines and lists of sub-verbs are part of this text, so the smaller tree must not show
    // through in a message.
    EXPECT_EQ(one.error().text, all.error().text);
  }
}

TEST(UnknownVerb, SuggestsTheNearestVisibleVerb) {
  // The allowed distance depends on more than the count of edits: "comletio" is two edits from
  // "completion" and gets a tip, while "tba" is also two edits from "tab" and gets none.
  struct Case {
    std::string word;
    std::string tip;  // empty: no suggestion
  } cases[] = {
      {"tabb", "a similar subcommand exists: 'tab'"},
      {"tba", ""},
      {"xyz", ""},
      {"servr", "a similar subcommand exists: 'server'"},
      {"comletio", "a similar subcommand exists: 'completion'"},
      {"stdi", ""},  // hidden verbs are never suggested
  };
  for (const auto& c : cases) {
    ParseExit exit = suggest_unknown_verb("plaxon", c.word);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stream, OutStream::Stderr);
    EXPECT_TRUE(exit.text.starts_with("error: unrecognized subcommand '" + c.word + "'\n")) << exit.text;
    // Compares two yes-or-no answers, so an unwanted tip fails the test just as a missing one
    // does.
    EXPECT_EQ(exit.text.find("tip: ") != std::string::npos, !c.tip.empty()) << exit.text;
    if (!c.tip.empty()) {
      EXPECT_NE(exit.text.find("  tip: " + c.tip + "\n"), std::string::npos) << exit.text;
    }
    // The usage line has to be there with or without a tip.
    EXPECT_NE(exit.text.find("Usage: plaxon [OPTIONS] [COMMAND]\n"), std::string::npos);
  }
  EXPECT_EQ(edit_distance("tabb", "tab"), 1u);
  // Swapping two neighbours counts as two edits, not one.
  EXPECT_EQ(edit_distance("tba", "tab"), 2u);
  EXPECT_EQ(edit_distance("öpen", "open"), 1u);  // characters, not bytes
}

}  // namespace
}  // namespace plaxon::client

// Help texts against the documented layout and wording.
#include <gtest/gtest.h>

#include "client/cli/help.hpp"
#include "client/cli/tree.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {

// The parser hands help back as an exit in the error slot, so a line that parses is a failure
// here. The empty string keeps error() from being read in that case; checks that a word is absent
// would pass on it, but the failure is already recorded.
std::string help_of(std::initializer_list<std::string> line) {
  auto result = testing::parse(line);
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().text;
}

// Short and long help share this block, so a new visible root verb or a changed summary needs one
// edit here for both. The Common rows pad their two-word commands to a wider column than the other
// groups do.
constexpr const char* kRootGroups =
    "Common:\n"
    "  tab list            List this project's tabs and their status\n"
    "  tab spawn           Start a new agent tab on a prompt\n"
    "  tab send            Type text into a tab, then press Return\n"
    "  tab read            Print a tab's screen\n"
    "  tab attach          Attach this terminal to a tab\n"
    "\n"
    "Tabs:\n"
    "  tab         List, start, drive and close tabs\n"
    "  agent       Report an agent's status; install or remove agent hooks\n"
    "  skill       Print or install the skill that teaches agents plaxon\n"
    "  notify      Post a macOS notification from an agent\n"
    "\n"
    "Machines:\n"
    "  server      A machine's plaxond: status, logs, deploy, service, Tailscale\n"
    "  update      Update this machine's plaxon to the newest release\n"
    "  pair        Print the link that pairs a phone or a browser\n"
    "  view        This machine's projects and how their tabs are grouped\n"
    "\n"
    "App:\n"
    "  open        Open DIR (default: the current directory) as a project\n"
    "  sim         Drive the iOS Simulator shown in the Simulator pane\n"
    "\n"
    "Other:\n"
    "  whoami      Show the tab, channel and host this shell runs in\n"
    "  version     Show the versions of this client, the app and plaxond\n"
    "  completion  Print a shell completion script\n"
    "  help        Print help for a command\n"
    "\n";

// Kept apart from the groups because the options, which differ between the two forms, are printed
// in between.
constexpr const char* kRootExamples =
    "Examples:\n"
    "  plaxon .\n"
    "  plaxon tab ls\n"
    "  plaxon tab spawn \"fix the failing test\" --agent codex\n"
    "  plaxon tab send tab_01h2xcej \"run the tests\" --wait\n"
    "  plaxon -H mybox tab ls\n"
    "  plaxon -H mybox server deploy\n"
    "  plaxon -H mybox update\n";

TEST(RootHelp, ShortHelpFollowsTheRootTemplate) {
  // The first piece is made a std::string because two plain literals or pointers can't be joined
  // with +. At the root the usage line follows the summary directly, while nested verbs put a
  // blank line between them. The host text is one long line in the output and is split only in
  // this source.
  std::string expected = std::string(
                             "Run and supervise coding agents on your own machines.\n"
                             "Usage: plaxon [OPTIONS] [COMMAND]\n"
                             "\n") +
                         kRootGroups +
                         "Options:\n"
                         "  -H, --host <HOST>  Run the command on this SSH host, with that machine's plaxon. HOST is "
                         "an alias from `~/.ssh/config`, or user@host. It goes before the command\n"
                         "  -h, --help         Print help (see more with '--help')\n"
                         "  -V, --version      Print version\n"
                         "\n" +
                         kRootExamples;
  EXPECT_EQ(help_of({"-h"}), expected);
}

TEST(RootHelp, LongHelpShowsTheLongHelpOfHost) {
  // In the long form the options move to a layout of their own: the text goes on the next line,
  // indented by ten spaces, with a blank line between entries. This holds for --help and --version
  // too, though their text is short. The host summary keeps its final period here, while the short
  // form drops it.
  std::string expected = std::string(
                             "Run and supervise coding agents on your own machines.\n"
                             "Usage: plaxon [OPTIONS] [COMMAND]\n"
                             "\n") +
                         kRootGroups +
                         "Options:\n"
                         "  -H, --host <HOST>\n"
                         "          Run the command on this SSH host, with that machine's plaxon. HOST is an alias "
                         "from `~/.ssh/config`, or user@host. It goes before the command.\n"
                         "\n"
                         "          A root flag, not a global one: after the command word, `-H` is the verb's own "
                         "text, such as a prompt that starts with `-H`.\n"
                         "\n"
                         "  -h, --help\n"
                         "          Print help (see a summary with '-h')\n"
                         "\n"
                         "  -V, --version\n"
                         "          Print version\n"
                         "\n" +
                         kRootExamples;
  EXPECT_EQ(help_of({"--help"}), expected);
  // `help` alone is the root's long help.
  EXPECT_EQ(help_of({"help"}), expected);
}

TEST(NestedHelp, TabReadShortAndLong) {
  // Shared by both forms and cut off before the -h row, because that row names the other form and
  // so differs. The long help of this verb still prints one row per option, unlike that of the
  // root.
  const std::string tail =
      "\n"
      "Usage: plaxon tab read [OPTIONS] <TAB>\n"
      "\n"
      "Arguments:\n"
      "  <TAB>  The tab: a link, a tab id, a tab id prefix or a name\n"
      "\n"
      "Options:\n"
      "      --lines <N>  Keep only the last N screen rows\n"
      "      --json       Print the reply as JSON\n";
  const std::string examples =
      "\n"
      "Examples:\n"
      "  plaxon tab read tab_01h2xcej\n"
      "  plaxon tab read build --lines 20\n";
  EXPECT_EQ(help_of({"tab", "read", "-h"}),
            "Print a tab's screen\n" + tail + "  -h, --help       Print help (see more with '--help')\n" + examples);
  // Only the description and the -h row change from the short form. The line breaks in the
  // description are part of the expected text.
  EXPECT_EQ(help_of({"tab", "read", "--help"}),
            "Print a tab's screen, without the scrollback, and leave the tab where it is.\n"
            "--lines keeps the last N rows. It is how you read a `run` tab's result, or\n"
            "check on an agent.\n" +
                tail + "  -h, --help       Print help (see a summary with '-h')\n" + examples);
}

TEST(NestedHelp, HiddenEntriesStayOutAndShortOnlyOptionsShowInLongHelp) {
  std::string server = help_of({"server", "--help"});
  // The spaces around each word make it match a row of the command list and not a mention in
  // running text.
  for (const char* shown : {"  status ", "  logs ", "  stop ", "  deploy ", "  tailscale ", "  service ", "  handoff "})
    EXPECT_NE(server.find(shown), std::string::npos) << shown;
  // --host has no padding, so it may not appear anywhere in the text, even though the server verb
  // accepts it.
  for (const char* hidden : {"  list ", "  create ", "  attach ", "  kill ", "  send ", "  watch ", "--host"})
    EXPECT_EQ(server.find(hidden), std::string::npos) << hidden;

  std::string tab = help_of({"tab", "-h"});
  // An alias is shown in the list of the parent verb, after the summary.
  EXPECT_NE(tab.find("  list    List this project's tabs and their status [aliases: ls]\n"), std::string::npos) << tab;
  EXPECT_EQ(tab.find("answer"), std::string::npos);
  EXPECT_EQ(tab.find("kill"), std::string::npos);

  // The pair belongs together: the second check proves that the option exists and is left out of
  // the short help on purpose, not merely missing or renamed.
  EXPECT_EQ(help_of({"tab", "attach", "-h"}).find("--grid-diff"), std::string::npos);
  EXPECT_NE(help_of({"tab", "attach", "--help"}).find("--grid-diff"), std::string::npos);

  std::string logs = help_of({"server", "logs", "-h"});
  // The default appears twice, once in the written help and once in the added bracket, so changing
  // it means changing both.
  EXPECT_NE(logs.find("  -n, --lines <LINES>  How many trailing lines to print (default 200; 0 for the whole file) "
                      "[default: 200]\n"),
            std::string::npos)
      << logs;
  // The newline right after the parenthesis checks that no list of possible values is appended to
  // a text that already names the states.
  EXPECT_NE(help_of({"tab", "watch", "-h"}).find("(working, idle, done, needs-you, stalled)\n"),
            std::string::npos);
  // "help" alone prints the long root help, so this checks the fuller of the two forms for the
  // hidden verb.
  EXPECT_EQ(help_of({"help"}).find("stdio"), std::string::npos);
}

}  // namespace
}  // namespace plaxon::client

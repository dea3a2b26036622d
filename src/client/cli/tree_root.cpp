// The root command: the root option -H/--host, the verbs in declaration
// order, and the root's own grouped help layout.
#include "client/cli/tree.hpp"

#include "client/cli/tree_parts.hpp"
#include "client/cli/verb_rows.hpp"

namespace plaxon::client {
namespace {

// Used as the short help of `--host` and, with more text appended, as its long help. It has no
// closing full stop because build_root_command adds one when it joins the two.
constexpr const char* kHostHelp =
    "Run the command on this SSH host, with that machine's plaxon. HOST is an alias from "
    "`~/.ssh/config`, or user@host. It goes before the command";

// These groups are written by hand and are not derived from verb_rows(), so a verb added, renamed
// or removed there must be changed here as well. Entries may name a sub-verb, as `tab list` does.
std::vector<HelpGroup> root_help_groups() {
  return {
      {"Common:",
       20,
       {{"tab list", "List this project's tabs and their status"},
        {"tab spawn", "Start a new agent tab on a prompt"},
        {"tab send", "Type text into a tab, then press Return"},
        {"tab read", "Print a tab's screen"},
        {"tab attach", "Attach this terminal to a tab"}}},
      {"Tabs:",
       12,
       {{"tab", "List, start, drive and close tabs"},
        {"agent", "Report an agent's status; install or remove agent hooks"},
        {"skill", "Print or install the skill that teaches agents plaxon"},
        {"notify", "Post a macOS notification from an agent"}}},
      {"Machines:",
       12,
       {{"server", "A machine's plaxond: status, logs, deploy, service, Tailscale"},
        {"update", "Update this machine's plaxon to the newest release"},
        {"pair", "Print the link that pairs a phone or a browser"},
        {"view", "This machine's projects and how their tabs are grouped"}}},
      {"App:",
       12,
       {{"open", "Open DIR (default: the current directory) as a project"},
        {"sim", "Drive the iOS Simulator shown in the Simulator pane"}}},
      {"Other:",
       12,
       {{"whoami", "Show the tab, channel and host this shell runs in"},
        {"version", "Show the versions of this client, the app and plaxond"},
        {"completion", "Print a shell completion script"},
        {"help", "Print help for a command"}}},
  };
}

}  // namespace

// Fills a root that the caller owns and returns the same reference. With `only_verb` set, a row
// whose word differs is skipped before its tree() runs, so only the matching verb's tree is built.
// If no row matches, the root gets no verbs, and `external` is still set.
CommandDef& build_command_tree(CommandDef& root, std::optional<std::string_view> only_verb) {
  for (const VerbRow& row : verb_rows())
    if (!only_verb || row.word == *only_verb) root.sub(row.tree());
  root.external = true;
  return root;
}

// The help groups and examples are set whatever `only_verb` is, so a root narrowed to one verb
// still carries the full root help.
CommandDef build_root_command(std::optional<std::string> version, std::optional<std::string_view> only_verb) {
  CommandDef root("plaxon");
  // The std::string around kHostHelp is needed: two plain character pointers cannot be joined with
  // `+`.
  root.arg(option("host", "host", "HOST", ValueKind::Text, kHostHelp)
               .with_short('H')
               .with_long_help(std::string(kHostHelp) +
                               ".\n\nA root flag, not a global one: after the command word, `-H` is the "
                               "verb's own text, such as a prompt that starts with `-H`."));
  build_command_tree(root, only_verb);
  root.set_about("Run and supervise coding agents on your own machines.");
  root.help_groups = root_help_groups();
  root.set_after_help(examples({
      "plaxon .",
      "plaxon tab ls",
      "plaxon tab spawn \"fix the failing test\" --agent codex",
      "plaxon tab send tab_01h2xcej \"run the tests\" --wait",
      "plaxon -H mybox tab ls",
      "plaxon -H mybox server deploy",
      "plaxon -H mybox update",
  }));
  root.version = std::move(version);
  return root;
}

}  // namespace plaxon::client

// The verbs besides tab, sim and server: open, view, notify, agent, skill,
// pair, update, stdio, version, whoami and completion. The sub-verbs of agent
// and skill are rows: each its tree and the reader of its record.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"
#include "client/cli/sub_rows.hpp"
#include "client/cli/tree_parts.hpp"

namespace plaxon::client::tree {
namespace {

// Shared by `agent install` and `skill install` so that both describe the filter alike. It is only
// help text: without --agent the readers return an empty list, and the default it describes is
// applied by whoever handles the record.
constexpr const char* kAgentIdsHelp =
    "Only these agent ids (repeatable). Default: every agent in the catalog whose CLI is installed here";

// Builds a command whose one argument is --json. The result is returned by value, so a caller can
// still add to it, as `version` and `whoami` do with their long help.
CommandDef json_only(std::string word, std::string about) {
  CommandDef c(std::move(word));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about(std::move(about));
  return c;
}

// The ids declared here are the ones read_report() asks for. Renaming an id on one side only makes
// that reader fail with the id as a missing argument, even when the user typed a correct line.
CommandDef agent_report() {
  CommandDef c("report");
  // These words have to match reported_state(). A word added only here would pass the parser's
  // list and then be reported as a missing `state`.
  c.arg(positional("state", "STATE", ValueKind::Words)
            .with_words({"working", "attention", "done", "idle"})
            .make_required());
  c.arg(flag("transcript", "transcript", "Read stdin as the host's JSON payload and forward its transcript path"));
  c.arg(option("conversation", "conversation", "ID", ValueKind::Text, "Forward this conversation id verbatim"));
  c.arg(option("conversation_from", "conversation-from", "FIELD", ValueKind::Text,
               "Mine the conversation id from this stdin field"));
  c.arg(
      option("tool_from", "tool-from", "FIELD", ValueKind::Text, "Mine the running tool's name from this stdin field"));
  c.arg(option("prompt_title_from", "prompt-title-from", "FIELD", ValueKind::Text,
               "Mine a first-prompt title candidate from this stdin field"));
  c.arg(flag("reply", "reply",
             "Stay silent on stdout and print `{}` at the end, for agents (Cursor) that read a hook's stdout as its "
             "JSON reply"));
  c.set_about("Report this agent's activity to the tab that owns it");
  return c;
}

// Options are declared in the order of the fields of InstallArgs, but reading goes by id, so the
// order here affects only the command definition.
CommandDef agent_install() {
  CommandDef c("install");
  // Repeatable because read_agent_install() takes it with list(): `--agent a --agent b` is meant
  // to select both, whereas text() would keep only b.
  c.arg(option("agent", "agent", "AGENT", ValueKind::Text, kAgentIdsHelp).make_repeatable());
  c.arg(flag("no_hooks", "no-hooks", "Install the skill but not the hooks"));
  c.arg(flag("no_skills", "no-skills", "Install the hooks but not the skill"));
  c.arg(flag("this_mac", "this-mac",
             "Install this Mac's skill payload instead of a box's. Hooks are identical either way — they all report "
             "to this daemon"));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about("Install status hooks and the plaxon skill for the agents on this machine");
  return c;
}

CommandDef skill_show() {
  CommandDef c("show");
  c.arg(flag("this_mac", "this-mac", "This Mac's skill, which teaches the app's commands, instead of a box's"));
  c.set_about("Print the skill this plaxon carries");
  return c;
}

// Has the same word as agent_install() but lives under another verb. It offers no --no-hooks or
// --no-skills, since it installs nothing but the skill.
CommandDef skill_install() {
  CommandDef c("install");
  c.arg(option("agent", "agent", "AGENT", ValueKind::Text, kAgentIdsHelp).make_repeatable());
  c.arg(flag("this_mac", "this-mac", "Install this Mac's skill, which teaches the app's commands, instead of a box's"));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about("Install the skill, and only the skill, for the agents on this machine");
  return c;
}

// A named function instead of a direct json_only() call in the table, because a row stores a
// pointer to a builder that takes no arguments.
CommandDef agent_uninstall() {
  return json_only("uninstall", "Remove every agent integration plaxon has installed on this machine");
}

CommandDef skill_uninstall() {
  return json_only("uninstall", "Remove the skill from every agent on this machine. Hooks stay");
}

using read::Read;

// Last step of each sub-verb reader. The record is passed by value, so its fields have been read,
// and any failure recorded in `r`, before this body tests failure(). A failure discards the whole
// record, including fields that were read correctly.
template <class T>
Read<T> finish_sub(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

// Maps the words listed in agent_report() to their enumerators. An unknown word gives nullopt,
// which read_report() turns into a failure.
std::optional<ReportedState> reported_state(std::string_view w) {
  if (w == "working") return ReportedState::Working;
  if (w == "attention") return ReportedState::Attention;
  if (w == "done") return ReportedState::Done;
  if (w == "idle") return ReportedState::Idle;
  return std::nullopt;
}

Read<ReportArgs> read_report(const Matches& m) {
  Reader r(m);
  ReportArgs a;
  auto state = r.text("state");
  a.state = r.required(state ? reported_state(*state) : std::nullopt, "state");
  a.transcript = r.flag("transcript");
  a.conversation = r.text("conversation");
  a.conversation_from = r.text("conversation_from");
  a.tool_from = r.text("tool_from");
  a.prompt_title_from = r.text("prompt_title_from");
  a.reply = r.flag("reply");
  return finish_sub(r, std::move(a));
}

Read<InstallArgs> read_agent_install(const Matches& m) {
  Reader r(m);
  // The values fill InstallArgs by position, so this list must follow the field order of the
  // struct. Braced initialisers run from left to right, so with two undeclared ids the leftmost is
  // the one reported.
  return finish_sub(
      r, InstallArgs{r.list("agent"), r.flag("no_hooks"), r.flag("no_skills"), r.flag("this_mac"), r.flag("json")});
}

Read<AgentUninstall> read_agent_uninstall(const Matches& m) {
  Reader r(m);
  return finish_sub(r, AgentUninstall{r.flag("json")});
}

Read<SkillShow> read_skill_show(const Matches& m) {
  Reader r(m);
  return finish_sub(r, SkillShow{r.flag("this_mac")});
}

// Filled by position like InstallArgs, but with two flags: this_mac comes before json, as in
// SkillInstallArgs.
Read<SkillInstallArgs> read_skill_install(const Matches& m) {
  Reader r(m);
  return finish_sub(r, SkillInstallArgs{r.list("agent"), r.flag("this_mac"), r.flag("json")});
}

Read<SkillUninstall> read_skill_uninstall(const Matches& m) {
  Reader r(m);
  return finish_sub(r, SkillUninstall{r.flag("json")});
}

// Each row ties a builder to the reader of the same sub-verb. read_sub_row() finds the row by the
// position of the matched subcommand, so `uninstall`, third in the tree, is read by the third row.
// The rows may be in another order than the alternatives of AgentVerb, because each row works out
// its alternative from the record type.
constexpr SubRow<AgentVerb> kAgentVerbs[] = {
    sub_row<AgentVerb, ReportArgs, &read_report>(&agent_report),
    sub_row<AgentVerb, InstallArgs, &read_agent_install>(&agent_install),
    sub_row<AgentVerb, AgentUninstall, &read_agent_uninstall>(&agent_uninstall),
};
// Catches a record added to AgentVerb without a row, or one with two rows. It cannot notice a
// builder paired with the wrong reader.
static_assert(sub_rows_cover(kAgentVerbs), "every agent record needs exactly one row");

// Used like kAgentVerbs, by build_skill_command() for the trees and by read::skill() for the
// records, so both see the same order.
constexpr SubRow<SkillVerb> kSkillVerbs[] = {
    sub_row<SkillVerb, SkillShow, &read_skill_show>(&skill_show),
    sub_row<SkillVerb, SkillInstallArgs, &read_skill_install>(&skill_install),
    sub_row<SkillVerb, SkillUninstall, &read_skill_uninstall>(&skill_uninstall),
};
static_assert(sub_rows_cover(kSkillVerbs), "every skill record needs exactly one row");

}  // namespace

// DIR is not marked required, so OpenArgs::dir can be empty; using the current directory is then
// left to the code that runs the verb.
CommandDef build_open_command() {
  CommandDef c("open");
  c.arg(positional("dir", "DIR", ValueKind::Path));
  c.set_about("Open DIR (default: cwd) as a project");
  return c;
}

// Spells out its flag instead of using json_only(), which would give --json the shared help text.
CommandDef build_view_command() {
  CommandDef c("view");
  c.arg(flag("json", "json", "Output the view as JSON"));
  c.set_about("This machine's projects and how their tabs are grouped");
  return c;
}

// The message may be several words or one quoted argument: `notify build finished` gives two
// entries in `words`, `notify "build finished"` gives one. Being required, it needs at least one.
CommandDef build_notify_command() {
  CommandDef c("notify");
  c.arg(positional("words", "MESSAGE", ValueKind::Text).make_many().make_required());
  c.arg(option("title", "title", "TITLE", ValueKind::Text,
               "Override the banner's title (the default is the calling agent's name)"));
  add_output(c);
  c.set_about("Post a macOS notification from an agent")
      .set_long_about(
          "Post a macOS notification from an agent, through the running app: \"build\n"
          "finished\", \"need a decision\". It shows whether or not Plaxon is in front.\n"
          "\n"
          "--title replaces the default title, which is the calling agent's name.\n"
          "Clicking the banner shows the tab that posted it.");
  return c;
}

CommandDef build_agent_command() {
  CommandDef c("agent");
  // The template argument is written out because V cannot be deduced when an array converts to a
  // span. These rows must be the first subcommands added to `c`: one added before them would shift
  // the positions, and read_sub_row() would pick the wrong reader.
  add_sub_rows<AgentVerb>(c, kAgentVerbs);
  // Requiring a sub-verb fits AgentArgs, whose `verb` cannot be empty.
  c.set_about("Report an agent's status; install or remove agent hooks").require_subcommand();
  return c;
}

CommandDef build_skill_command() {
  CommandDef c("skill");
  // As with `agent`, nothing may be added to `c` ahead of the rows, or positions and readers no
  // longer match.
  add_sub_rows<SkillVerb>(c, kSkillVerbs);
  c.set_about("Print or install the skill that teaches agents plaxon")
      .set_long_about(
          "Print or install the skill that teaches agents the plaxon command.\n"
          "\n"
          "The text is built into plaxon, so a new plaxon brings a new skill. `show`\n"
          "prints the text this plaxon carries; `install` asks this machine's plaxond\n"
          "to write the text that the daemon carries, which is the same text when both\n"
          "come from one install. Hooks are separate: `plaxon agent install` writes\n"
          "both.")
      .set_after_help(
          examples({"plaxon skill show", "plaxon skill install --agent claudeCode", "plaxon skill uninstall"}))
      .require_subcommand();
  return c;
}

// The options are independent of each other here: no conflict is declared between --qr, --rotate
// and --wss-off, so code that handles PairArgs can meet them together.
CommandDef build_pair_command() {
  CommandDef c("pair");
  c.arg(flag("json", "json", kJsonHelp));
  c.arg(flag("qr", "qr", "Print the invite as a QR code for a phone to scan off this terminal"));
  c.arg(flag("rotate", "rotate", "Replace the token. Attached clients detach; no session is killed"));
  c.arg(flag("wss_off", "wss-off", "Stop listening for WebSocket clients on the next start"));
  c.arg(option("url", "url", "URL", ValueKind::Text,
               "The URL this box is reachable at, when it is not the daemon's own `--wss-origin` — a tunnel, or a "
               "proxy mounted under a path"));
  c.set_about("Print the link that pairs a phone or a browser")
      .set_long_about(
          "Print the link that pairs a phone or a browser.\n"
          "\n"
          "The token in it authenticates the WebSocket pipe. It is not the session write token, and it never "
          "expires: `--rotate` is the only revocation.");
  return c;
}

CommandDef build_update_command() {
  CommandDef c("update");
  c.arg(option("version", "version", "X.Y.Z", ValueKind::Text,
               "Install this release instead of the newest, older or newer"));
  // --check changes nothing while --version names a release to install, so the two are declared as
  // excluding each other.
  c.arg(flag("check", "check", "Print this machine's version and the newest release, and change nothing")
            .conflicts_with("version"));
  c.set_about("Update this machine's plaxon to the newest release")
      .set_long_about(
          "Update this machine's plaxon to the newest release.\n"
          "\n"
          "On Linux: downloads plaxond, plaxon and plaxon-tailnet for this CPU, checks each against the "
          "release's SHA256SUMS, puts them in place, and hands the running daemon off to the new build, so what "
          "runs in it keeps running. `plaxon -H <host> update` updates another machine. On a Mac, plaxon updates "
          "with the app.");
  return c;
}

// Takes no arguments, in keeping with the empty StdioArgs. It is hidden because programs run it,
// for example over ssh, rather than people.
CommandDef build_stdio_command() {
  CommandDef c("stdio");
  c.set_about("Bridge the framed protocol over stdin/stdout to the local daemon")
      .set_long_about(
          "Bridge the framed protocol over stdin/stdout to the local daemon.\n"
          "\n"
          "Non-interactive: no tty, no raw mode. Run as `ssh <host> plaxon stdio`, it lets a native client speak "
          "the same framed protocol to a remote host that it speaks to a local Unix socket. The daemon "
          "auto-starts.")
      .make_hidden();
  return c;
}

CommandDef build_version_command() {
  // json_only() already sets the short description; only the long one is added.
  CommandDef c = json_only("version", "Show the versions of this client, the app and plaxond");
  c.set_long_about(
      "Show the versions of this client, the app and plaxond.\n"
      "\n"
      "One table: this client, the running app, this machine's plaxond, and every remote as of its last connect.");
  return c;
}

CommandDef build_whoami_command() {
  CommandDef c = json_only("whoami", "Show the tab, channel and host this shell runs in");
  c.set_long_about(
      "Show the tab, project, group and pane this shell runs in, with the host, the\n"
      "channel and the socket it talks to. A value this shell does not have prints as\n"
      "`none`. Run it inside a Plaxon tab to see where a command will land.");
  return c;
}

// The five words correspond to the enumerators of Shell. A new shell needs both, along with the
// code that converts the word.
CommandDef build_completion_command() {
  CommandDef c("completion");
  c.arg(positional("shell", "SHELL", ValueKind::Words)
            .with_words({"bash", "elvish", "fish", "powershell", "zsh"})
            .make_required());
  c.set_about("Print a shell completion script")
      .set_long_about(
          "Print a shell completion script.\n"
          "\n"
          "For zsh: `plaxon completion zsh > ~/.zfunc/_plaxon`, with `~/.zfunc` on `fpath`. For bash: `plaxon "
          "completion bash > ~/.local/share/bash-completion/completions/plaxon`.");
  return c;
}

}  // namespace plaxon::client::tree

namespace plaxon::client::read {

// `m` must come from a tree built by build_agent_command(), because the sub-verb is found by
// comparing addresses within that tree's subcommands. A failure from the sub-verb's reader is
// passed on unchanged.
Read<AgentArgs> agent(const Matches& m) {
  auto verb = read_sub_row<AgentVerb>(m, tree::kAgentVerbs);
  if (!verb) return std::unexpected(std::move(verb.error()));
  return AgentArgs{std::move(*verb)};
}

// Works like agent() with the skill rows. The tables sit in an unnamed namespace, so these two
// readers have to stay in the same source file as the tables.
Read<SkillArgs> skill(const Matches& m) {
  auto verb = read_sub_row<SkillVerb>(m, tree::kSkillVerbs);
  if (!verb) return std::unexpected(std::move(verb.error()));
  return SkillArgs{std::move(*verb)};
}

}  // namespace plaxon::client::read

// The `tab` verb and its eleven sub-verbs: one row each, its tree and the
// reader of its record.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"
#include "client/cli/sub_rows.hpp"
#include "client/cli/tree_parts.hpp"

namespace plaxon::client::tree {
namespace {

// Long help of `tab` itself, used by build_tab_command. The adjacent literals join into one
// string, so each line but the last carries its own \n; drop one and two lines run together.
constexpr const char* kTabLongHelp =
    "List, start, drive and close tabs.\n"
    "\n"
    "With the Plaxon app running, these commands act on the tabs of the project\n"
    "they are run in; with no app running, on this machine's plaxond. `create`,\n"
    "`attach` and `ls --all` always act on plaxond, and so does `read` of a tab\n"
    "the app opened. `plaxon -H <host> tab …` acts on another machine.\n"
    "\n"
    "A TAB is a `plaxon:tab_<id>` link, a tab id such as\n"
    "`tab_01h2xcejqtf2nbrexx3vqjhp41`, a tab id prefix of 8 or more characters\n"
    "after `tab_`, or a name, which `ls` and a `spawn` reply print. With the app\n"
    "running, `send` reads a first word that is not a link or id as prompt text.\n"
    "\n"
    "A command waits up to $PLAXON_CLI_TIMEOUT seconds (default 15) for the app.";

// Shared by `send` and its alias `answer`, so the two texts cannot drift apart. An edit here has
// to hold for both.
constexpr const char* kSendLongHelp =
    "Type text into a tab, then press Return: a prompt, or an answer such as \"1\"\n"
    "or \"yes\". Without a TAB, `send` starts a new agent, like `spawn`.\n"
    "\n"
    "--no-enter types the text and no Return, which is what a trust prompt\n"
    "waiting for a lone t needs. --key presses a named key after the text, in the\n"
    "order given, and drops the Return (add `--key enter` for one). Key names:\n"
    "enter, escape, tab, space, backspace, delete, insert, up, down, left, right,\n"
    "home, end, pageup, pagedown, f1 to f12, a single character, and ctrl- or\n"
    "shift- chords (ctrl-c, shift-tab). Option and Command chords are refused;\n"
    "send a meta chord as `--key escape --key b`.\n"
    "\n"
    "--wait returns when the turn that the text started settles; the reply carries\n"
    "the status, the transcript path and the line range of the answer. --key and\n"
    "--wait need the Plaxon app. Exit codes: 0 done, 1 error (including a stalled\n"
    "or closed tab), 3 timed out.";

// Like the other builders here, this one describes a sub-verb and reads nothing. The first
// argument of flag, option and positional is the id under which the reader fetches the value; for
// flags and options the second is the word typed after `--`. The ids are plain strings, so
// renaming "all" here but not in read_tab_list would still compile.
CommandDef list_command() {
  CommandDef c("list");
  c.arg(flag("all", "all", "Every terminal this machine's plaxond hosts, in every project"));
  add_output(c);
  c.set_about("List this project's tabs and their status")
      .set_long_about(
          "List this project's tabs and their status: working, idle, done or needs-you.\n"
          "--json adds each agent's transcript path once it has reported one.\n"
          "\n"
          "--all lists every terminal this machine's plaxond hosts instead, in every\n"
          "project. With no app running, that is what `ls` lists.")
      .alias("ls", true)
      .set_after_help(examples({"plaxon tab ls", "plaxon tab ls --json", "plaxon tab ls --all"}));
  return c;
}

CommandDef watch_command() {
  CommandDef c("watch");
  // The list is one Text value, which check_value tests for UTF-8 alone, so `--state foo` is not
  // refused while the line is parsed. read_tab_watch fetches it with text_or_default, the partner
  // of the with_default set here.
  c.arg(option("state", "state", "STATES", ValueKind::Text,
               "Comma-separated states to report (working, idle, done, needs-you, stalled)")
            .with_default(""));
  c.arg(flag("no_snapshot", "no-snapshot", "Skip the initial per-tab status snapshot"));
  add_output(c);
  c.set_about("Print status changes as they happen, until Ctrl-C")
      .set_long_about(
          "Print one line each time a tab's status changes, until Ctrl-C. It starts with\n"
          "one line per tab, which --no-snapshot skips.\n"
          "\n"
          "--state picks the states to print from working, idle, done, needs-you and\n"
          "stalled (default: done,needs-you). `stalled` means working for 20 minutes or\n"
          "more with no repository change and almost no transcript growth; the line\n"
          "says why. With --json a {\"heartbeat\":true} line follows 30 seconds of silence.\n"
          "\n"
          "Needs the Plaxon app. Exit codes: 0 after Ctrl-C, 2 when the app closed the\n"
          "stream.")
      .set_after_help(examples({"plaxon tab watch", "plaxon tab watch --state done,needs-you,stalled --json"}));
  return c;
}

CommandDef spawn_command() {
  CommandDef c("spawn");
  // At least one word is needed, and several arrive as a list: an unquoted `fix the build` is
  // three words, a quoted one is a single word. read_tab_spawn passes the list on unjoined.
  c.arg(positional("words", "PROMPT", ValueKind::Text, "The prompt, e.g. `plaxon tab spawn \"fix the build\"`")
            .make_many()
            .make_required());
  c.arg(option("agent", "agent", "ID", ValueKind::Text,
               "Agent to start (e.g. claudeCode, codex, grok, pi; default: caller's kind)"));
  // The add_ helpers pair with Reader calls: add_placement with placement(), add_wait with wait(),
  // add_output with output(). A builder and its reader have to use the same set, or an option
  // would be accepted and ignored, or read without being declared.
  add_placement(c);
  add_wait(c);
  add_output(c);
  c.set_about("Start a new agent tab on a prompt")
      .set_long_about(
          "Start a new agent tab on PROMPT, in a pane beside yours. The reply is the\n"
          "tab's link. The prompt is typed in once the agent has started.\n"
          "\n"
          "--agent picks the agent (default: the kind that calls). --direction and\n"
          "--ratio place the pane. --wait returns when the agent's first turn settles.\n"
          "\n"
          "An agent that stops on a startup prompt, such as a trust prompt, takes\n"
          "PROMPT as its answer; `tab ls --json` then flags the tab as\n"
          "\"prompt_undelivered\", and the prompt should be sent again with `tab send`.\n"
          "\n"
          "Needs the Plaxon app. Exit codes: 0 done, 1 error, 3 timed out.")
      .set_after_help(examples({"plaxon tab spawn \"fix the failing test\"",
                                "plaxon tab spawn \"review this branch\" --agent codex --direction down",
                                "plaxon tab spawn \"write the changelog\" --wait --json"}));
  return c;
}

CommandDef tab_run_command() {
  CommandDef c("run");
  c.arg(positional("words", "COMMAND", ValueKind::Text, "The shell command, e.g. `plaxon tab run \"pnpm dev\"`")
            .make_many()
            .make_required());
  add_placement(c);
  add_wait(c);
  add_output(c);
  c.set_about("Start a new terminal tab that runs a shell command")
      .set_long_about(
          "Start a new terminal tab that runs COMMAND, such as a dev server or a test\n"
          "run. The reply is the tab's link. A plain command has no transcript; `tab\n"
          "read` prints its screen.\n"
          "\n"
          "--direction and --ratio place the pane: down with a ratio of 0.25 gives a\n"
          "strip under your pane. --wait returns when the screen stops changing.\n"
          "\n"
          "With no app running, the command runs in a terminal on plaxond instead, and\n"
          "the reply is its plaxond id. Exit codes: 0 done, 1 error, 3 timed out.")
      .set_after_help(examples(
          {"plaxon tab run \"pnpm dev\" --direction down --ratio 0.25", "plaxon tab run \"npm test\" --wait"}));
  return c;
}

// Arguments and reader both come from the shared create parts: add_create_args here and
// read::create_args in the kTabVerbs row. An option added straight to `c` would have no reader in
// this file. attach_command is built the same way.
CommandDef create_command() {
  CommandDef c("create");
  add_create_args(c);
  c.set_about("Start a terminal on plaxond that no app window shows")
      .set_long_about(
          "Start a terminal on plaxond that no app window shows, and print its plaxond\n"
          "id. It runs PROGRAM, or your login shell, until it exits or you close it.\n"
          "Attach to it with `tab attach`.")
      .set_after_help(examples({"plaxon tab create --name build -- npm test -- --watch",
                                "plaxon -H mybox tab create --name api --cwd ~/api -- npm start"}));
  return c;
}

CommandDef attach_command() {
  CommandDef c("attach");
  add_attach_args(c);
  c.set_about("Attach this terminal to a tab")
      .set_long_about(
          "Attach this terminal to a tab, or to a terminal on plaxond.\n"
          "Detach with Ctrl-\\; the tab keeps running. A name that matches nothing\n"
          "creates a terminal with that name.\n"
          "\n"
          "--observe watches without a keyboard and needs no terminal.")
      .set_after_help(examples(
          {"plaxon tab attach build", "plaxon tab attach tab_01h2xcej --observe", "plaxon -H mybox tab attach api"}));
  return c;
}

// Declares the arguments of both `send` and `answer`. The ids words, keys and no_enter must match
// those that read_tab_send looks up.
void add_send_args(CommandDef& c) {
  // The first word may be a tab or the start of the text, and the tree cannot tell which. All
  // words therefore go into one list, and the choice is left to the code that runs the record.
  c.arg(positional("words", "TAB|TEXT", ValueKind::Text,
                   "The tab, then the text. Text alone starts a new agent, like `spawn`")
            .make_many()
            .make_required());
  // The id is the plural "keys" although the user types --key: each use adds one name, so `--key
  // escape --key b` is read as a list of two. The names are Text, so check_value does not test
  // whether such a key exists.
  c.arg(option("keys", "key", "NAME", ValueKind::Text,
               "Press this key after the text, such as escape, up or ctrl-c. Repeatable. Drops the Return")
            .make_repeatable());
  c.arg(flag("no_enter", "no-enter", "Type the text with no Return after it"));
  add_wait(c);
  add_output(c);
}

CommandDef send_command() {
  CommandDef c("send");
  add_send_args(c);
  c.set_about("Type text into a tab, then press Return")
      .set_long_about(kSendLongHelp)
      .set_after_help(
          examples({"plaxon tab send tab_01h2xcej \"run the tests\"", "plaxon tab send tab_01h2xcej --key escape",
                    "plaxon tab send tab_01h2xcej t --no-enter",
                    "plaxon tab send tab_01h2xcej \"summarise the diff\" --wait --json"}));
  return c;
}

// Hidden, but with a row of its own: it yields AnswerArgs and not SendArgs, so the record still
// tells which word was typed.
CommandDef answer_command() {
  CommandDef c("answer");
  add_send_args(c);
  c.set_about("Deprecated, agent-only alias of `send`").set_long_about(kSendLongHelp).make_hidden();
  return c;
}

CommandDef read_command() {
  CommandDef c("read");
  c.arg(positional("session", "TAB", ValueKind::Text, "The tab: a link, a tab id, a tab id prefix or a name")
            .make_required());
  // UInt64 values are checked with parse_unsigned: 20, +20 and 0 pass, while -5 and an empty value
  // are refused.
  c.arg(option("lines", "lines", "N", ValueKind::UInt64, "Keep only the last N screen rows"));
  add_output(c);
  c.set_about("Print a tab's screen")
      .set_long_about(
          "Print a tab's screen, without the scrollback, and leave the tab where it is.\n"
          "--lines keeps the last N rows. It is how you read a `run` tab's result, or\n"
          "check on an agent.")
      .set_after_help(examples({"plaxon tab read tab_01h2xcej", "plaxon tab read build --lines 20"}));
  return c;
}

CommandDef close_command() {
  CommandDef c("close");
  c.arg(positional("sessions", "TAB", ValueKind::Text, "The tabs: links, tab ids, tab id prefixes or names")
            .make_many()
            .make_required());
  add_output(c);
  c.set_about("Close tabs and end their programs")
      .set_long_about(
          "Close tabs and end their programs. Each TAB gets its own attempt and reply\n"
          "line; if any fails, the command fails. `kill` is the same command.")
      .alias("kill", false)
      .set_after_help(examples({"plaxon tab close tab_01h2xcej", "plaxon tab close build api"}));
  return c;
}

CommandDef focus_command() {
  CommandDef c("focus");
  c.arg(positional("session", "TAB", ValueKind::Text, "The tab: a link, a tab id or a tab id prefix").make_required());
  add_output(c);
  c.set_about("Show a tab in the app")
      .set_long_about(
          "Select the tab in the app and bring Plaxon to the front. Needs the\n"
          "Plaxon app.");
  return c;
}

using read::Read;

// Last step of the readers here. The record is built as an argument, so all its getters have run
// before the failure is looked at. A getter that fails must still return something to fill its
// field, and the half-read record is then dropped. Testing failure() before the getters would miss
// what they report.
template <class T>
Read<T> finish_read(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

// Records filled with braces are filled by position, so the getters must follow the order of the
// fields. The compiler catches a swap where the types differ, but not between two fields of the
// same type.
Read<ListArgs> read_tab_list(const Matches& m) {
  Reader r(m);
  return finish_read(r, ListArgs{r.flag("all"), r.output()});
}

Read<WatchArgs> read_tab_watch(const Matches& m) {
  Reader r(m);
  return finish_read(r, WatchArgs{r.text_or_default("state"), r.flag("no_snapshot"), r.output()});
}

Read<SpawnArgs> read_tab_spawn(const Matches& m) {
  Reader r(m);
  return finish_read(r, SpawnArgs{r.list("words"), r.text("agent"), r.placement(), r.wait(), r.output()});
}

Read<RunArgs> read_tab_run(const Matches& m) {
  Reader r(m);
  return finish_read(r, RunArgs{r.list("words"), r.placement(), r.wait(), r.output()});
}

// One body for SendArgs and AnswerArgs, separate types with the same member names. Because it
// assigns by name, the two need not keep their fields in one order.
template <class T>
Read<T> read_tab_send(const Matches& m) {
  Reader r(m);
  T a;
  a.words = r.list("words");
  a.keys = r.list("keys");
  a.no_enter = r.flag("no_enter");
  a.wait = r.wait();
  a.output = r.output();
  return finish_read(r, std::move(a));
}

Read<ReadArgs> read_tab_read(const Matches& m) {
  Reader r(m);
  // required() reports an absent session through the reader, so finish_read returns it as a
  // failure. `lines` has no such wrapper, so leaving it out is fine.
  return finish_read(r, ReadArgs{r.required(r.text("session"), "session"), r.unsigned64("lines"), r.output()});
}

Read<CloseArgs> read_tab_close(const Matches& m) {
  Reader r(m);
  return finish_read(r, CloseArgs{r.list("sessions"), r.output()});
}

Read<FocusArgs> read_tab_focus(const Matches& m) {
  Reader r(m);
  return finish_read(r, FocusArgs{r.required(r.text("session"), "session"), r.output()});
}

// Each row ties one record of TabVerb to its builder and its reader. The same table serves both
// directions: build_tab_command declares the sub-verbs from it, and read::tab uses it to turn the
// matches into a record. A new sub-verb needs an alternative in TabVerb, a builder, a reader and a
// row. The table must stay constexpr for the check below.
constexpr SubRow<TabVerb> kTabVerbs[] = {
    sub_row<TabVerb, ListArgs, &read_tab_list>(&list_command),
    sub_row<TabVerb, WatchArgs, &read_tab_watch>(&watch_command),
    sub_row<TabVerb, SpawnArgs, &read_tab_spawn>(&spawn_command),
    sub_row<TabVerb, RunArgs, &read_tab_run>(&tab_run_command),
    sub_row<TabVerb, CreateArgs, &read::create_args>(&create_command),
    sub_row<TabVerb, AttachArgs, &read::attach_args>(&attach_command),
    sub_row<TabVerb, SendArgs, &read_tab_send<SendArgs>>(&send_command),
    sub_row<TabVerb, AnswerArgs, &read_tab_send<AnswerArgs>>(&answer_command),
    sub_row<TabVerb, ReadArgs, &read_tab_read>(&read_command),
    sub_row<TabVerb, CloseArgs, &read_tab_close>(&close_command),
    sub_row<TabVerb, FocusArgs, &read_tab_focus>(&focus_command),
};
// Evaluated by the compiler, so a record added to TabVerb without a row stops the build instead of
// failing when the command is typed.
static_assert(sub_rows_cover(kTabVerbs), "every tab record needs exactly one row");

}  // namespace

// Called through the `tab` row of kVerbs in verb_rows.cpp. The sub-verbs come from kTabVerbs
// alone; the help set here is that of `tab` itself.
CommandDef build_tab_command() {
  CommandDef tab("tab");
  add_sub_rows<TabVerb>(tab, kTabVerbs);
  tab.set_about("List, start, drive and close tabs")
      .set_long_about(kTabLongHelp)
      .set_after_help(examples({"plaxon tab ls", "plaxon tab spawn \"fix the failing test\"",
                                "plaxon tab send tab_01h2xcej \"run the tests\" --wait",
                                "plaxon tab read tab_01h2xcej --lines 20", "plaxon -H mybox tab ls"}));
  return tab;
}

}  // namespace plaxon::client::tree

namespace plaxon::client::read {

// Reader of the `tab` row in kVerbs. It uses kTabVerbs from an unnamed namespace, which is
// reachable only within this source file, so the table and this function have to stay together.
Read<TabArgs> tab(const Matches& m) {
  // A bare `plaxon tab` is no error at this point: it gives a default TabArgs, and the caller
  // decides what that means.
  if (!m.sub) return TabArgs{};
  auto verb = read_sub_row<TabVerb>(m, tree::kTabVerbs);
  if (!verb) return std::unexpected(std::move(verb.error()));
  return TabArgs{std::move(*verb)};
}

}  // namespace plaxon::client::read
